/*
 * Creates, releases and resets the driver-settings object that a batch record may own or borrow.
 * Deletion follows the ownership flag and not the pointer, so the methods change flag and pointer
 * together.
 */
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
    if (m_bOwnsXmlSettings)
    {
        return;
    }
    m_pXmlSettings = OsMemNew(CXmlSettings);
    m_bOwnsXmlSettings = 1;
}

void CBatchSettings::ReleaseXmlSettings()
{
    if (!m_bOwnsXmlSettings)
    {
        return;
    }
    OsMemDelete(m_pXmlSettings);
    m_pXmlSettings = nullptr;
    m_bOwnsXmlSettings = 0;
}

bool CBatchSettings::SetCompression()
{
    // The null test comes first, so a record without an object ends in the same logged failure as
    // a refusal.
    if (!m_pXmlSettings || !m_pXmlSettings->SetCompression(m_bCompressed != 0, "good"))
    {
        OSLOG(128, "unable to set compresison: %d", (int)m_bCompressed);
        return false;
    }
    return true;
}

void CBatchSettings::Clear()
{
    ReleaseXmlSettings();
    m_bScannerSource = 0;
    memset(m_szModelDirectory, 0, sizeof(m_szModelDirectory));
    memset(m_szSourceFolder, 0, sizeof(m_szSourceFolder));
    m_bShowScanningWindow = 0;
    m_bProcessImages = 0;
    memset(m_szDestinationFolder, 0, sizeof(m_szDestinationFolder));
    memset(m_szFilePrefix, 0, sizeof(m_szFilePrefix));
    m_lStartingValue = 0;
    m_lCounterDigits = 0;
    m_bCompressed = 0;
    m_bAdobeRgb = 0;
    memset(m_szSerialNumber, 0, sizeof(m_szSerialNumber));
    memset(m_wszSerialNumber, 0, sizeof(m_wszSerialNumber));
    memset(m_szIllumination, 0, sizeof(m_szIllumination));
    // ReleaseXmlSettings returns early for a borrowed object and leaves its pointer set, so the
    // pointer is dropped here without deleting anything.
    m_pXmlSettings = nullptr;
    m_bOwnsXmlSettings = 0;
}
