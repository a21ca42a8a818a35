// The settings of one batch, filled from the batch dialog and read by the
// pipeline.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class CXmlSettings;

class CBatchSettings
{
public:
    CBatchSettings() = default;
    ~CBatchSettings();
    CBatchSettings(const CBatchSettings &) = delete;
    CBatchSettings &operator=(const CBatchSettings &) = delete;

    uint8_t m_u8SourceIsScanner = 0;
    char m_szModelDir[64] = {};
    char m_szSourceFolder[512] = {};
    uint8_t m_u8ShowScanningWindow = 0;
    uint8_t m_u8ProcessWithEngine = 1; // 0: "Unprocessed" output
    char m_szDestFolder[512] = {};
    char m_szPrefix[64] = {};
    int32_t m_i32StartValue = 1;
    int32_t m_i32Digits = 6;
    uint8_t m_u8Compressed = 0;
    uint8_t m_u8AdobeRgb = 0;
    char m_szSerialNumber[16] = {};
    OSWCHAR m_wszSerialNumber[16] = {};
    char m_szIllumination[64] = {};
    CXmlSettings *m_pxmlsettings = nullptr;
    uint8_t m_u8OwnsXmlSettings = 0; // the destructor deletes the driver settings
};
