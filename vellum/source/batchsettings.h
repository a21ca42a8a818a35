// The settings of one batch, filled from the batch dialog or the command line
// and read by the pipeline. The record owns its driver-settings object only
// when it made it (a folder source); a scanner source lends the TWAIN
// session's object, which the record never deletes.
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

    // Makes a driver-settings object of the record's own, unless it owns one
    // already. The record counts as owner even when the allocation failed and
    // the pointer is null.
    void CreateXmlSettings();
    // Deletes an owned object and forgets it; a borrowed one is left alone.
    void ReleaseXmlSettings();
    // Asks the driver settings for the record's compression with JPEG quality
    // "good"; false when there is no object or it refuses.
    bool SetCompression();
    // Releases an owned object and zero-fills every field, as the command
    // line's parse starts from.
    void Clear();

    uint8_t m_bScannerSource = 0;
    char m_szModelDirectory[64] = {};
    char m_szSourceFolder[512] = {};
    uint8_t m_bShowScanningWindow = 0;
    uint8_t m_bProcessImages = 0; // 0: "Unprocessed" output
    char m_szDestinationFolder[512] = {};
    char m_szFilePrefix[512] = {};
    int32_t m_lStartingValue = 0;
    int32_t m_lCounterDigits = 0;
    uint8_t m_bCompressed = 0;
    uint8_t m_bAdobeRgb = 0;
    char m_szSerialNumber[16] = {};
    OSWCHAR m_wszSerialNumber[16] = {};
    char m_szIllumination[64] = {};
    CXmlSettings *m_pXmlSettings = nullptr;
    uint8_t m_bOwnsXmlSettings = 0; // the record made m_pXmlSettings and deletes it
};
