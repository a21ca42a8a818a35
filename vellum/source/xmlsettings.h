// The scanner driver's settings of a batch and the engine configuration
// documents made from them: set configuration, a camera per side, the four
// windows and the window order. Also "_settings.xml" of an unprocessed batch
// and the per-image <reportimage> of the TWAIN session.
#pragma once

#include <cstdint>

#include "os_cosxml.h"

class CXmlSettings
{
public:
    CXmlSettings();
    ~CXmlSettings();
    CXmlSettings(const CXmlSettings &) = delete;
    CXmlSettings &operator=(const CXmlSettings &) = delete;

    bool Parse(const char *a_szDocument, int32_t a_i32Length, const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber);
    bool ReadSettingsFile(const char *a_szPath);
    // Makes "_settings.xml" as a new file at a_szPath: written whole under a
    // hidden name, synced, then named. A file already at that name is
    // refused and left as it was (errno EEXIST); any failure leaves nothing
    // of the write in the folder, and errno is the disk's cause.
    bool WriteSettingsFile(const char *a_szPath);
    bool SetCompression(bool a_blCompressed, const char *a_szQuality);
    bool MakeReportImage(const char *a_szReport, const char *a_szImageName);
    const char *GetReportImage() const { return m_szReportImage; }

    const char *GetIllumination() const { return m_szIllumination; }
    const char *GetModelDir() const { return m_szModelDir; }
    const char *GetSerialNumber() const { return m_szSerialNumber; }
    const char *GetSetConfig() const { return m_szSetConfig; }
    const char *GetSetWindowOrder() const { return m_szWindowOrder; }
    const char *GetCreateCameraFront(const char *a_szDefault) const;
    const char *GetCreateCameraRear(const char *a_szDefault) const;
    const char *GetWindowFrontColor(const char *a_szDefault) const { return m_u8FrontColorEnabled ? m_szWindowFrontColor : a_szDefault; }
    const char *GetWindowFrontBitonal(const char *a_szDefault) const { return m_u8FrontBitonalEnabled ? m_szWindowFrontBitonal : a_szDefault; }
    const char *GetWindowRearColor(const char *a_szDefault) const { return m_u8RearColorEnabled ? m_szWindowRearColor : a_szDefault; }
    const char *GetWindowRearBitonal(const char *a_szDefault) const { return m_u8RearBitonalEnabled ? m_szWindowRearBitonal : a_szDefault; }
    int32_t GetWindowCount() const;
    const char *GetCompressionSummary() const { return m_szCompressionSummary; }
    const char *GetResolutionSummary() const { return m_szResolutionSummary; }

    static EOSSTS CXmlSettings_EnterDatabase(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_ExitDatabase(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseD(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_ExitDatabaseDFb00(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDFb00EnumV(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_ExitDatabaseDFc00(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDFc00EnumV(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_ExitDatabaseDRb00(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDRb00EnumV(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_ExitDatabaseDRc00(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDRc00EnumV(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDM(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlSettings_EnterDatabaseDEnumV(OsXmlCallback *a_posxmlcallback);

private:
    enum Side
    {
        SIDE_FRONT = 0,
        SIDE_REAR = 1
    };
    EOSSTS EnterDatabase();
    EOSSTS ExitDatabase();
    EOSSTS EnterDatabaseD(COsXml *a_posxml);
    EOSSTS EnterDatabaseDM(const char *a_szValue);
    EOSSTS EnterDatabaseDEnumV(const char *a_szValue);
    EOSSTS WindowValue(int32_t a_i32Window, const char *a_szValue, bool a_blFromEnum);
    bool AddElementOnce(char *a_szDocument, uint64_t a_u64Size, const char *a_szIndent, const char *a_szName, const char *a_szValue);
    bool AddWindowValue(const char *a_szValue, char *a_szWindow, uint8_t *a_pu8Enabled, Side a_side);
    bool SetWindowElement(char *a_szWindow, uint64_t a_u64Size, const char *a_szName, const char *a_szValue, const char *a_szInsertBefore);
    bool SetColorWindowsElement(const char *a_szName, const char *a_szValue);
    void SummarizeCompression();
    void SummarizeResolution();
    // One line "<indent><name>value</name>\r\n" appended; the value travels in
    // CDATA sections when it is a CDATA item's or would be taken for markup.
    bool AppendElement(char *a_szDocument, uint64_t a_u64Size, const char *a_szIndent, const char *a_szName, const char *a_szValue);

    const char *m_szWindowIdFrontBitonal;
    const char *m_szWindowIdFrontColor;
    const char *m_szWindowIdRearBitonal;
    const char *m_szWindowIdRearColor;
    COsXml m_osxml;
    const char *m_szTemplate;
    uint8_t m_u8TemplateBound;
    char m_szScratch[256];
    char m_szSettingId[64];
    uint8_t m_u8CameraItem;
    uint8_t m_u8WindowEnabledItem;
    uint8_t m_u8AutoColorItem;
    uint8_t m_u8BarcodeEnableItem;
    uint8_t m_u8WindowTagItem;
    uint8_t m_u8BarcodeItem;
    uint8_t m_u8FromEnum;
    uint8_t m_u8CdataItem;
    char m_szIllumination[64];
    char m_szModelDir[64];
    char m_szSerialNumber[64];
    char m_szSetConfig[8192];
    char m_szCameraFront[2048];
    char m_szBarcodeFront[2048];
    uint8_t m_u8BarcodeFrontOn;
    char m_szCameraRear[2048];
    char m_szBarcodeRear[2048];
    uint8_t m_u8BarcodeRearOn;
    char m_szWindowFrontColor[4096];
    uint8_t m_u8FrontColorEnabled;
    char m_szWindowFrontBitonal[4096];
    uint8_t m_u8FrontBitonalEnabled;
    char m_szWindowRearColor[4096];
    uint8_t m_u8RearColorEnabled;
    char m_szWindowRearBitonal[4096];
    uint8_t m_u8RearBitonalEnabled;
    char m_szCompressionSummary[64];
    char m_szResolutionSummary[64];
    int32_t m_ai32WindowOrder[4];
    int32_t m_i32WindowOrderCount;
    char m_szWindowOrder[256];
    char m_szReportImage[4096];
};
