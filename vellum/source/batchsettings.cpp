#include "batchsettings.h"

#include "os_cosmem.h"
#include "xmlsettings.h"

CBatchSettings::~CBatchSettings()
{
    if (m_u8OwnsXmlSettings && m_pxmlsettings)
    {
        OsMemDelete(m_pxmlsettings);
    }
}
