#include "batchsettings.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "xmlsettings.h"

CBatchSettings::~CBatchSettings()
{
    ReleaseXmlSettings();
}

void CBatchSettings::CreateXmlSettings()
{
    if (m_u8OwnsXmlSettings)
    {
        return;
    }
    m_pxmlsettings = OsMemNew(CXmlSettings);
    m_u8OwnsXmlSettings = 1;
}

void CBatchSettings::ReleaseXmlSettings()
{
    if (!m_u8OwnsXmlSettings)
    {
        return;
    }
    OsMemDelete(m_pxmlsettings);
    m_pxmlsettings = nullptr;
    m_u8OwnsXmlSettings = 0;
}

bool CBatchSettings::SetCompression()
{
    if (!m_pxmlsettings || !m_pxmlsettings->SetCompression(m_u8Compressed != 0, "good"))
    {
        OSLOG(128, "unable to set compresison: %d", (int)m_u8Compressed);
        return false;
    }
    return true;
}

void CBatchSettings::Clear()
{
    ReleaseXmlSettings();
    m_u8SourceIsScanner = 0;
    memset(m_szModelDir, 0, sizeof(m_szModelDir));
    memset(m_szSourceFolder, 0, sizeof(m_szSourceFolder));
    m_u8ShowScanningWindow = 0;
    m_u8ProcessWithEngine = 0;
    memset(m_szDestFolder, 0, sizeof(m_szDestFolder));
    memset(m_szPrefix, 0, sizeof(m_szPrefix));
    m_i32StartValue = 0;
    m_i32Digits = 0;
    m_u8Compressed = 0;
    m_u8AdobeRgb = 0;
    memset(m_szSerialNumber, 0, sizeof(m_szSerialNumber));
    memset(m_wszSerialNumber, 0, sizeof(m_wszSerialNumber));
    memset(m_szIllumination, 0, sizeof(m_szIllumination));
    m_pxmlsettings = nullptr;
    m_u8OwnsXmlSettings = 0;
}
