/*
 * Turns a settings document into the engine's command texts: one setconfig, a createcamera per
 * side, a windowadd per image window and a setwindoworder. Parse binds a callback template once,
 * then dispatches the document: EnterDatabase starts the texts, EnterDatabaseD classifies each
 * setting by its id, the value callbacks append to the text that class selects, and ExitDatabase
 * closes them. The texts live in fixed-size member buffers beside four window enabled flags, so
 * edits such as SetCompression need a finished Parse or ReadSettingsFile first. WriteSettingsFile
 * and ReadSettingsFile carry the finished texts to a file and back.
 */
#include "xmlsettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "imagequeuesave.h"

namespace
{
// Mirrors the shape of the settings document and names the callback for each element. The four
// window elements are handled on exit, so the values of an enum inside them arrive first;
// WindowValue depends on that order. The "this" prefix is the name under which Parse registers the
// object.
const char s_szTemplate[] = "<profile>\n"
                            "\t<database enter='this.EnterDatabase' exit='this.ExitDatabase'>\n"
                            "\t\t<d enter='this.EnterDatabaseD'>\n"
                            "\t\t\t<fb00 exit='this.ExitDatabaseDFb00'>\n"
                            "\t\t\t\t<enum>\n"
                            "\t\t\t\t\t<v enter='this.EnterDatabaseDFb00EnumV'></v>\n"
                            "\t\t\t\t</enum>\n"
                            "\t\t\t</fb00>\n"
                            "\t\t\t<fc00 exit='this.ExitDatabaseDFc00'>\n"
                            "\t\t\t\t<enum>\n"
                            "\t\t\t\t\t<v enter='this.EnterDatabaseDFc00EnumV'></v>\n"
                            "\t\t\t\t</enum>\n"
                            "\t\t\t</fc00>\n"
                            "\t\t\t<rb00 exit='this.ExitDatabaseDRb00'>\n"
                            "\t\t\t\t<enum>\n"
                            "\t\t\t\t\t<v enter='this.EnterDatabaseDRb00EnumV'></v>\n"
                            "\t\t\t\t</enum>\n"
                            "\t\t\t</rb00>\n"
                            "\t\t\t<rc00 exit='this.ExitDatabaseDRc00'>\n"
                            "\t\t\t\t<enum>\n"
                            "\t\t\t\t\t<v enter='this.EnterDatabaseDRc00EnumV'></v>\n"
                            "\t\t\t\t</enum>\n"
                            "\t\t\t</rc00>\n"
                            "\t\t\t<m enter='this.EnterDatabaseDM'></m>\n"
                            "\t\t\t<enum>\n"
                            "\t\t\t\t<v enter='this.EnterDatabaseDEnumV'></v>\n"
                            "\t\t\t</enum>\n"
                            "\t\t</d>\n"
                            "\t</database>\n"
                            "</profile>\n";

// Settings that belong to a whole side rather than to one window. Their values go into the side's
// createcamera text even though they arrive through the window elements.
const char *const s_aszCameraItems[] = {"barcodeenable", "autocolorcontent", "autocoloramount", "autocolorthreshold", "background"};
// Settings collected in the barcode block of a side, which ExitDatabase puts into the camera text
// only when barcodes are on for that side.
const char *const s_aszBarcodeItems[] = {"barcodetype",
                                         "barcodesearchmode",
                                         "barcoundcount",
                                         "barcodesearcharea",
                                         "barcodesearchregionheight",
                                         "barcodesearchregionoffsetx",
                                         "barcodesearchregionoffsety",
                                         "barcodesearchregionwidth"};
// Settings whose values are wrapped in CDATA even when they hold no markup.
const char *const s_aszCdataItems[] = {"iatemplatea",
                                       "iatemplateb",
                                       "iatemplatec",
                                       "iatemplated",
                                       "multifeedsound",
                                       "printerdate",
                                       "printertime",
                                       "printerwritesequencemessage1",
                                       "printerwritesequencemessage2",
                                       "printerwritesequencemessage3",
                                       "printerwritesequencemessage4",
                                       "printerwritesequencemessage5",
                                       "printerwritesequencemessage6",
                                       "printerwritesequencestring"};

// Taking the array by reference lets the compiler deduce N, so a list can grow without a separate
// count. The match is exact and case-sensitive.
template <size_t N>
bool InList(const char *const (&a_asz)[N], const char *a_sz)
{
    for (const char *sz : a_asz)
    {
        if (strcmp(sz, a_sz) == 0)
        {
            return true;
        }
    }
    return false;
}

// The cast is valid only because Parse registers a plain CXmlSettings pointer; registering a
// pointer to another type would break every callback.
CXmlSettings *Settings(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<CXmlSettings *>(a_posxmlcallback->pvObject);
}

// An element without text gives an empty string, so the handlers can use strcmp without checking
// for null.
const char *Text(OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// A setting id becomes an element name: letters, digits, "_", "-" and ".",
// not starting with a digit, "-" or ".".
bool IsElementName(const char *a_sz)
{
    if (!a_sz[0] || strchr("0123456789-.", a_sz[0]))
    {
        return false;
    }
    for (const char *p = a_sz; *p; p++)
    {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
        {
            return false;
        }
    }
    return true;
}

// The value as element content: as it stands, or in CDATA sections (split at
// "]]>") when it is a CDATA item's or holds markup.
bool ValueText(char *a_szOut, uint64_t a_u64Out, const char *a_szValue, bool a_blCdata)
{
    // The output must start empty because the CDATA path below builds it by appending.
    a_szOut[0] = 0;
    // Text with none of these characters is copied unchanged, which keeps ordinary values such as
    // true or 300 free of CDATA.
    if (!a_blCdata && !strpbrk(a_szValue, "<&") && !strstr(a_szValue, "]]>"))
    {
        return SStrPrintf(a_szOut, a_u64Out, "%s", a_szValue) >= 0;
    }
    if (SStrCatf(a_szOut, a_u64Out, "<![CDATA[") < 0)
    {
        return false;
    }
    const char *p = a_szValue;
    // A section may not contain its own end mark, so each one is cut after its two brackets. For
    // a]]>b the first pass writes a]], closes the section and opens a new one; p then stands on
    // the > and the last append writes >b. A reader that joins the sections gets the original
    // value back.
    for (const char *pEnd; (pEnd = strstr(p, "]]>")) != nullptr; p = pEnd + 2)
    {
        if (SStrCatf(a_szOut, a_u64Out, "%.*s]]><![CDATA[", (int)(pEnd + 2 - p), p) < 0)
        {
            return false;
        }
    }
    return SStrCatf(a_szOut, a_u64Out, "%s]]>", p) >= 0;
}
} // namespace

// All enabled flags start at zero, so before a Parse the camera getters return the caller's
// default and the window count is 0. ExitDatabase detects repeated windows by searching for the id
// text, so no window id may be contained in another.
CXmlSettings::CXmlSettings()
    : m_szWindowIdFrontBitonal("window_002"), m_szWindowIdFrontColor("window_004"), m_szWindowIdRearBitonal("window_003"),
      m_szWindowIdRearColor("window_005"), m_osxml(), m_szTemplate(s_szTemplate), m_u8TemplateBound(0), m_szScratch(), m_szSettingId(),
      m_u8CameraItem(0), m_u8WindowEnabledItem(0), m_u8AutoColorItem(0), m_u8BarcodeEnableItem(0), m_u8WindowTagItem(0), m_u8BarcodeItem(0),
      m_u8FromEnum(0), m_u8CdataItem(0), m_szIllumination(), m_szModelDir(), m_szSerialNumber(), m_szSetConfig(), m_szCameraFront(),
      m_szBarcodeFront(), m_u8BarcodeFrontOn(0), m_szCameraRear(), m_szBarcodeRear(), m_u8BarcodeRearOn(0), m_szWindowFrontColor(),
      m_u8FrontColorEnabled(0), m_szWindowFrontBitonal(), m_u8FrontBitonalEnabled(0), m_szWindowRearColor(), m_u8RearColorEnabled(0),
      m_szWindowRearBitonal(), m_u8RearBitonalEnabled(0), m_szCompressionSummary(), m_szResolutionSummary(), m_ai32WindowOrder(),
      m_i32WindowOrderCount(0), m_szWindowOrder(), m_szReportImage()
{
}

CXmlSettings::~CXmlSettings()
{
    // Runs while the members are still alive, since the dispatch table holds a pointer to this
    // object.
    m_osxml.DispatchUnload();
}

// A camera text is handed out only if at least one window of its side is enabled. The result
// points into this object, so the next Parse or ReadSettingsFile overwrites it.
const char *CXmlSettings::GetCreateCameraFront(const char *a_szDefault) const
{
    return (m_u8FrontColorEnabled || m_u8FrontBitonalEnabled) ? m_szCameraFront : a_szDefault;
}

const char *CXmlSettings::GetCreateCameraRear(const char *a_szDefault) const
{
    return (m_u8RearColorEnabled || m_u8RearBitonalEnabled) ? m_szCameraRear : a_szDefault;
}

// Works as a count because each flag holds exactly 0 or 1, giving 0 to 4.
int32_t CXmlSettings::GetWindowCount() const
{
    return (int32_t)m_u8FrontColorEnabled + m_u8FrontBitonalEnabled + m_u8RearColorEnabled + m_u8RearBitonalEnabled;
}

// Whether the value is wrapped in CDATA depends on the setting being processed, through
// m_u8CdataItem. The name is written unescaped, so it must already be a valid element name;
// EnterDatabaseD checks the ids for that.
bool CXmlSettings::AppendElement(char *a_szDocument, uint64_t a_u64Size, const char *a_szIndent, const char *a_szName, const char *a_szValue)
{
    char szValue[2048];
    if (!ValueText(szValue, sizeof(szValue), a_szValue, m_u8CdataItem != 0))
    {
        OSLOG(1, "value too long...<%s>", a_szName);
        return false;
    }
    return SStrCatf(a_szDocument, a_u64Size, "%s<%s>%s</%s>\r\n", a_szIndent, a_szName, szValue, a_szName) >= 0;
}

bool CXmlSettings::Parse(const char *a_szDocument, int32_t a_i32Length, const char *a_szIllumination, const char *a_szModelDir,
                         const char *a_szSerialNumber)
{
    // These are stored before the dispatch because EnterDatabase reads the illumination while the
    // document is being walked. A null argument becomes an empty string.
    SStrCpy(m_szIllumination, sizeof(m_szIllumination), a_szIllumination ? a_szIllumination : "");
    SStrCpy(m_szModelDir, sizeof(m_szModelDir), a_szModelDir ? a_szModelDir : "");
    SStrCpy(m_szSerialNumber, sizeof(m_szSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
    // The template is bound once per object and reused by later calls. The object has to be
    // registered before the load, since the template refers to it by the name "this".
    if (!m_u8TemplateBound)
    {
        EOSSTS eossts = m_osxml.DispatchAddObject("this", "CXmlSettings", this);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "DispatchAddObject failed...<%d>", (int)eossts);
            return false;
        }
        eossts = m_osxml.DispatchLoad(m_szTemplate);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "DispatchLoad failed...<%d>", (int)eossts);
            m_osxml.DispatchUnload();
            return false;
        }
        // Set only after both steps have succeeded, so a failed attempt is tried again by the next
        // Parse.
        m_u8TemplateBound = 1;
    }
    // A null document fails here, after the template has been bound. The callbacks fill the member
    // texts during this call, and on failure those texts may be only partly built.
    if (!a_szDocument || m_osxml.DocumentLoadAndDispatch(a_szDocument, a_i32Length, nullptr) != OS_STS_SUCCESS)
    {
        return false;
    }
    // The summaries read the compression and resolution elements from the window texts, so they
    // have to follow a completed dispatch.
    SummarizeCompression();
    SummarizeResolution();
    return true;
}

// Starts every text afresh and clears the enabled flags, so values from an earlier document do not
// leak into this one. The texts are left open here; their closing tags come from ExitDatabase.
EOSSTS CXmlSettings::EnterDatabase()
{
    char szIllumination[256];
    // Illumination text that does not fit once escaped is replaced by an empty element, never a
    // cut one, which could leave a CDATA section open.
    if (!ValueText(szIllumination, sizeof(szIllumination), m_szIllumination, false))
    {
        szIllumination[0] = 0;
    }
    SStrCpy(m_szSetConfig, sizeof(m_szSetConfig), "<setconfig>\r\n");
    // Both rows are written with the size of the front buffers, so the front and rear arrays must
    // be declared with the same size.
    struct
    {
        char *szCamera;
        char *szBarcode;
        uint8_t *pu8BarcodeOn;
        const char *szSide;
    } aside[] = {{m_szCameraFront, m_szBarcodeFront, &m_u8BarcodeFrontOn, "front"}, {m_szCameraRear, m_szBarcodeRear, &m_u8BarcodeRearOn, "rear"}};
    for (auto &s : aside)
    {
        SStrPrintf(s.szCamera, sizeof(m_szCameraFront),
                   "<createcamera>\r\n\t<cameratype>%s</cameratype>\r\n\t<cameraid>%s</cameraid>\r\n\t<illumination>%s</illumination>\r\n", s.szSide,
                   s.szSide, szIllumination);
        // The barcode block is built apart from the camera text because its settings may arrive
        // before it is known whether barcodes are enabled.
        SStrCpy(s.szBarcode, sizeof(m_szBarcodeFront), "\t<barcode>\r\n");
        *s.pu8BarcodeOn = 0;
    }
    // All four windows share the size of m_szWindowFrontColor. The ids are copied into the texts
    // at this point, so changing an id afterwards does not alter a window already started.
    struct
    {
        char *szWindow;
        uint8_t *pu8Enabled;
        const char *szCamera;
        const char *szType;
        const char *szId;
    } awindow[] = {{m_szWindowFrontColor, &m_u8FrontColorEnabled, "front", "color", m_szWindowIdFrontColor},
                   {m_szWindowFrontBitonal, &m_u8FrontBitonalEnabled, "front", "bitonal", m_szWindowIdFrontBitonal},
                   {m_szWindowRearColor, &m_u8RearColorEnabled, "rear", "color", m_szWindowIdRearColor},
                   {m_szWindowRearBitonal, &m_u8RearBitonalEnabled, "rear", "bitonal", m_szWindowIdRearBitonal}};
    for (auto &w : awindow)
    {
        SStrPrintf(w.szWindow, sizeof(m_szWindowFrontColor),
                   "<windowadd>\r\n\t<cameraid>%s</cameraid>\r\n\t<windowtype>%s</windowtype>\r\n\t<windowid>%s</windowid>\r\n\t<findregions>none</findregions>\r\n",
                   w.szCamera, w.szType, w.szId);
        *w.pu8Enabled = 0;
    }
    SStrCpy(m_szWindowOrder, sizeof(m_szWindowOrder), "<setwindoworder>");
    return OS_STS_SUCCESS;
}

// Runs before the values of a setting and decides where they will go. It sets one class of flags
// for the id; an id in none of the lists leaves them all zero, and its window values then go to
// the window's own text.
EOSSTS CXmlSettings::EnterDatabaseD(COsXml *a_posxml)
{
    m_szSettingId[0] = 0;
    const EOSSTS eossts = a_posxml ? a_posxml->NodeGetProperty("i", m_szSettingId, sizeof(m_szSettingId)) : OS_STS_FAILURE;
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "id not found...<%d>", (int)eossts);
        return OS_STS_FAILURE;
    }
    // The id names elements of the engine's documents.
    if (!IsElementName(m_szSettingId))
    {
        OSLOG(1, "id is not a name...<%s>", m_szSettingId);
        return OS_STS_FAILURE;
    }
    // The flags describe the current setting only, so they are cleared before the id is looked up.
    m_u8CameraItem = 0;
    m_u8WindowEnabledItem = 0;
    m_u8AutoColorItem = 0;
    m_u8BarcodeEnableItem = 0;
    m_u8WindowTagItem = 0;
    m_u8BarcodeItem = 0;
    m_u8FromEnum = 0;
    m_u8CdataItem = 0;
    const char *sz = m_szSettingId;
    if (strcmp(sz, "windowenabled") == 0)
    {
        m_u8WindowEnabledItem = 1;
    }
    else if (strcmp(sz, "windowtag") == 0)
    {
        m_u8WindowTagItem = 1;
        // A new order list starts here, so the first window name goes into slot 0.
        m_i32WindowOrderCount = 0;
    }
    else if (InList(s_aszCameraItems, sz))
    {
        m_u8CameraItem = 1;
        m_u8BarcodeEnableItem = strcmp(sz, "barcodeenable") == 0;
        m_u8AutoColorItem = strcmp(sz, "autocolorcontent") == 0;
    }
    else if (InList(s_aszBarcodeItems, sz))
    {
        // Both flags are needed: AddWindowValue tests the camera flag first and only then looks
        // for a barcode item.
        m_u8CameraItem = 1;
        m_u8BarcodeItem = 1;
    }
    else if (InList(s_aszCdataItems, sz))
    {
        m_u8CdataItem = 1;
    }
    return OS_STS_SUCCESS;
}

// Handles a value that applies to the whole device: it goes to setconfig whatever class the
// setting has. The callback reports success even when the element could not be added.
EOSSTS CXmlSettings::EnterDatabaseDM(const char *a_szValue)
{
    AppendElement(m_szSetConfig, sizeof(m_szSetConfig), "\t", m_szSettingId, a_szValue);
    return OS_STS_SUCCESS;
}

// Collects the window order from the values of windowtag; enum values placed directly under other
// settings are ignored. The limit of four keeps the index within the slots that ExitDatabase
// reads.
EOSSTS CXmlSettings::EnterDatabaseDEnumV(const char *a_szValue)
{
    if (!m_u8WindowTagItem || m_i32WindowOrderCount >= 4)
    {
        return OS_STS_SUCCESS;
    }
    // Stored numbers run from 1 to 4, one higher than the window numbers of WindowValue, so that 0
    // can mean no window. An unknown name takes no slot: rearcolor_00, other, frontcolor_00 gives
    // 4, 2.
    int32_t i32Window = 0;
    if (strcmp(a_szValue, "frontbitonal_00") == 0)
    {
        i32Window = 1;
    }
    else if (strcmp(a_szValue, "frontcolor_00") == 0)
    {
        i32Window = 2;
    }
    else if (strcmp(a_szValue, "rearbitonal_00") == 0)
    {
        i32Window = 3;
    }
    else if (strcmp(a_szValue, "rearcolor_00") == 0)
    {
        i32Window = 4;
    }
    if (i32Window)
    {
        m_ai32WindowOrder[m_i32WindowOrderCount++] = i32Window;
    }
    return OS_STS_SUCCESS;
}

// Windows: 0 front bitonal, 1 front colour, 2 rear bitonal, 3 rear colour.
EOSSTS CXmlSettings::WindowValue(int32_t a_i32Window, const char *a_szValue, bool a_blFromEnum)
{
    // Enum values take precedence over the plain text of the element. The inner v callbacks run
    // first and set the flag, and the exit callback of the enclosing window then finds it set and
    // drops its own text. The flag holds until EnterDatabaseD clears it for the next setting.
    if (a_blFromEnum)
    {
        m_u8FromEnum = 1;
    }
    else if (m_u8FromEnum)
    {
        return OS_STS_SUCCESS;
    }
    switch (a_i32Window)
    {
    case 0: AddWindowValue(a_szValue, m_szWindowFrontBitonal, &m_u8FrontBitonalEnabled, SIDE_FRONT); break;
    case 1: AddWindowValue(a_szValue, m_szWindowFrontColor, &m_u8FrontColorEnabled, SIDE_FRONT); break;
    case 2: AddWindowValue(a_szValue, m_szWindowRearBitonal, &m_u8RearBitonalEnabled, SIDE_REAR); break;
    default: AddWindowValue(a_szValue, m_szWindowRearColor, &m_u8RearColorEnabled, SIDE_REAR); break;
    }
    return OS_STS_SUCCESS;
}

// Routes one window value according to the flags of the current setting: to the enabled flag, the
// window text, the side's barcode block or the side's camera text.
bool CXmlSettings::AddWindowValue(const char *a_szValue, char *a_szWindow, uint8_t *a_pu8Enabled, Side a_side)
{
    // Only the exact text "true" enables a window. The value sets the flag and is not written to
    // any text.
    if (m_u8WindowEnabledItem)
    {
        *a_pu8Enabled = strcmp(a_szValue, "true") == 0;
        return true;
    }
    // Each window has its own text, so no check for repeats is made and an enum with several
    // values adds one element per value.
    if (!m_u8CameraItem)
    {
        return AppendElement(a_szWindow, sizeof(m_szWindowFrontColor), "\t", m_szSettingId, a_szValue);
    }
    // Both windows of a side feed the same block, which is why a repeated value has to be filtered
    // out.
    if (m_u8BarcodeItem)
    {
        return AddElementOnce(a_side == SIDE_FRONT ? m_szBarcodeFront : m_szBarcodeRear, sizeof(m_szBarcodeFront), "\t\t", m_szSettingId, a_szValue);
    }
    const char *szName = m_szSettingId;
    const char *szValue = a_szValue;
    // The camera takes an on or off switch under another name: "none" becomes autocolordetect off,
    // and any other content value becomes on.
    if (m_u8AutoColorItem)
    {
        szName = "autocolordetect";
        szValue = strcmp(a_szValue, "none") == 0 ? "off" : "on";
    }
    // The flag decides in ExitDatabase whether the barcode block is used, while the element itself
    // is still written below. A later value for the same side overwrites the flag.
    if (m_u8BarcodeEnableItem)
    {
        (a_side == SIDE_FRONT ? m_u8BarcodeFrontOn : m_u8BarcodeRearOn) = strcmp(a_szValue, "true") == 0;
    }
    return AddElementOnce(a_side == SIDE_FRONT ? m_szCameraFront : m_szCameraRear, sizeof(m_szCameraFront), "\t", szName, szValue);
}

// Avoids writing the same element twice when the colour and bitonal windows of a side carry the
// same value. Only an identical name and value counts as a repeat; a different value is appended
// as another element.
bool CXmlSettings::AddElementOnce(char *a_szDocument, uint64_t a_u64Size, const char *a_szIndent, const char *a_szName, const char *a_szValue)
{
    char szValue[2048];
    if (!ValueText(szValue, sizeof(szValue), a_szValue, m_u8CdataItem != 0))
    {
        return false;
    }
    char szElement[2200];
    // The text is rendered just as AppendElement would write it, or the search could not match.
    // The opening bracket of the closing tag is included so that a value of 1 does not match an
    // existing 10.
    if (SStrPrintf(szElement, sizeof(szElement), "<%s>%s<", a_szName, szValue) < 0)
    {
        return false;
    }
    if (strstr(a_szDocument, szElement))
    {
        return true;
    }
    return AppendElement(a_szDocument, a_u64Size, a_szIndent, a_szName, a_szValue);
}

// Completes the texts once all settings are known, which lets settings arrive in any order: the
// barcode switch and the enabled flags are applied only here.
EOSSTS CXmlSettings::ExitDatabase()
{
    SStrCat(m_szSetConfig, sizeof(m_szSetConfig), "</setconfig>\r\n");
    SStrCat(m_szBarcodeFront, sizeof(m_szBarcodeFront), "\t</barcode>\r\n");
    // The barcode block is nested in createcamera, so it has to go in before that element is
    // closed. When barcodes are off the block is simply not used.
    if (m_u8BarcodeFrontOn)
    {
        SStrCat(m_szCameraFront, sizeof(m_szCameraFront), m_szBarcodeFront);
    }
    SStrCat(m_szCameraFront, sizeof(m_szCameraFront), "</createcamera>\r\n");
    SStrCat(m_szBarcodeRear, sizeof(m_szBarcodeRear), "\t</barcode>\r\n");
    if (m_u8BarcodeRearOn)
    {
        SStrCat(m_szCameraRear, sizeof(m_szCameraRear), m_szBarcodeRear);
    }
    SStrCat(m_szCameraRear, sizeof(m_szCameraRear), "</createcamera>\r\n");
    for (char *sz : {m_szWindowFrontColor, m_szWindowFrontBitonal, m_szWindowRearColor, m_szWindowRearBitonal})
    {
        SStrCat(sz, sizeof(m_szWindowFrontColor), "</windowadd>\r\n");
    }
    // Starts the order text again from its opening tag, replacing the start that EnterDatabase
    // wrote.
    SStrCpy(m_szWindowOrder, sizeof(m_szWindowOrder), "<setwindoworder>\r\n");
    for (int32_t i = 0; i < 4; i++)
    {
        const char *szId = nullptr;
        bool blEnabled = false;
        switch (m_ai32WindowOrder[i])
        {
        case 1: szId = m_szWindowIdFrontBitonal; blEnabled = m_u8FrontBitonalEnabled; break;
        case 2: szId = m_szWindowIdFrontColor; blEnabled = m_u8FrontColorEnabled; break;
        case 3: szId = m_szWindowIdRearBitonal; blEnabled = m_u8RearBitonalEnabled; break;
        case 4: szId = m_szWindowIdRearColor; blEnabled = m_u8RearColorEnabled; break;
        default: break;
        }
        // Skips empty slots, windows that are not enabled and ids already listed. With both front
        // windows enabled, slots 2, 1, 2 give window_004 and then window_002.
        if (!szId || !blEnabled || strstr(m_szWindowOrder, szId))
        {
            continue;
        }
        if (m_u8CdataItem)
        {
            SStrCatf(m_szWindowOrder, sizeof(m_szWindowOrder), "\t<windowid><![CDATA[%s]]></windowid>\r\n", szId);
        }
        else
        {
            SStrCatf(m_szWindowOrder, sizeof(m_szWindowOrder), "\t<windowid>%s</windowid>\r\n", szId);
        }
    }
    SStrCat(m_szWindowOrder, sizeof(m_szWindowOrder), "</setwindoworder>\r\n");
    return OS_STS_SUCCESS;
}

// Replaces the value of an element that is already there, or inserts a new line in front of the
// given marker. The value is written as it is, so the caller must supply valid element content. A
// null marker means replace only, and a missing element then gives false.
bool CXmlSettings::SetWindowElement(char *a_szWindow, uint64_t a_u64Size, const char *a_szName, const char *a_szValue, const char *a_szInsertBefore)
{
    char szOpen[80];
    char szClose[80];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szName);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szName);
    if (strstr(a_szWindow, szOpen) && COsXml::SetTagValue(a_szWindow, a_u64Size, szOpen, szClose, a_szValue))
    {
        return true;
    }
    if (!a_szInsertBefore)
    {
        return false;
    }
    char szLine[256];
    // The marker is repeated at the end of the new line because the replacement below consumes it.
    // Inserting a mode before the closing windowadd tag therefore leaves that tag in place.
    if (SStrPrintf(szLine, sizeof(szLine), "\t%s%s%s\r\n%s", szOpen, a_szValue, szClose, a_szInsertBefore) < 0)
    {
        return false;
    }
    return SStrReplace(a_szWindow, a_u64Size, a_szInsertBefore, szLine, false) == OS_STS_SUCCESS;
}

// A disabled window is skipped and counts as success. When the rear window fails, the front one
// may already have been changed.
bool CXmlSettings::SetColorWindowsElement(const char *a_szName, const char *a_szValue)
{
    if (m_u8FrontColorEnabled && !SetWindowElement(m_szWindowFrontColor, sizeof(m_szWindowFrontColor), a_szName, a_szValue, "</windowadd>"))
    {
        return false;
    }
    if (m_u8RearColorEnabled && !SetWindowElement(m_szWindowRearColor, sizeof(m_szWindowRearColor), a_szName, a_szValue, "</windowadd>"))
    {
        return false;
    }
    return true;
}

// Colour windows get jpeg and bitonal windows group4, or none for both when compression is off.
// The steps stop at the first failure without undoing the earlier ones.
bool CXmlSettings::SetCompression(bool a_blCompressed, const char *a_szQuality)
{
    char szQuality[64];
    // The quality comes from the caller, so it is escaped before SetWindowElement writes it
    // unchanged. Null becomes an empty value.
    if (!ValueText(szQuality, sizeof(szQuality), a_szQuality ? a_szQuality : "", false))
    {
        return false;
    }
    if (!SetColorWindowsElement("compressionmode", a_blCompressed ? "jpeg" : "none"))
    {
        return false;
    }
    // The quality is set only for jpeg; with compression off, an existing quality element stays as
    // it was.
    if (a_blCompressed && !SetColorWindowsElement("compressionjpegquality", szQuality))
    {
        return false;
    }
    const char *szBitonal = a_blCompressed ? "group4" : "none";
    if (m_u8FrontBitonalEnabled &&
        !SetWindowElement(m_szWindowFrontBitonal, sizeof(m_szWindowFrontBitonal), "compressionmode", szBitonal, "</windowadd>"))
    {
        return false;
    }
    if (m_u8RearBitonalEnabled &&
        !SetWindowElement(m_szWindowRearBitonal, sizeof(m_szWindowRearBitonal), "compressionmode", szBitonal, "</windowadd>"))
    {
        return false;
    }
    return true;
}

namespace
{
const char *YesNo(int32_t a_i32)
{
    return a_i32 ? "Yes" : "No";
}

// "F: x; R: y" with "(c,b)" pairs where a side's two windows differ.
void SideSummary(char *a_szOut, uint64_t a_u64Out, const char *a_szFrontColor, const char *a_szFrontBitonal, const char *a_szRearColor,
                 const char *a_szRearBitonal)
{
    a_szOut[0] = 0;
    // The two sides are judged separately, so one can be shown as a single value while the other
    // shows a pair, as in "F: 300; R (c,b): 300,200".
    if (strcmp(a_szFrontColor, a_szFrontBitonal) == 0)
    {
        SStrCatf(a_szOut, a_u64Out, "F: %s", a_szFrontColor);
    }
    else
    {
        SStrCatf(a_szOut, a_u64Out, "F (c,b): %s,%s", a_szFrontColor, a_szFrontBitonal);
    }
    if (strcmp(a_szRearColor, a_szRearBitonal) == 0)
    {
        SStrCatf(a_szOut, a_u64Out, "; R: %s", a_szRearColor);
    }
    else
    {
        SStrCatf(a_szOut, a_u64Out, "; R (c,b): %s,%s", a_szRearColor, a_szRearBitonal);
    }
}
} // namespace

// Reduces the windows to one word when they all agree and to a text per side otherwise. With jpeg
// in the front colour and both rear windows but none in front bitonal, the states 1, 0, 1, 1 give
// "F (c,b): Yes,No; R: Yes".
void CXmlSettings::SummarizeCompression()
{
    const char *aszWindow[4] = {m_szWindowFrontColor, m_szWindowFrontBitonal, m_szWindowRearColor, m_szWindowRearBitonal};
    const uint8_t au8Enabled[4] = {m_u8FrontColorEnabled, m_u8FrontBitonalEnabled, m_u8RearColorEnabled, m_u8RearBitonalEnabled};
    int32_t ai32[4];
    for (int i = 0; i < 4; i++)
    {
        char szMode[64];
        // A state of -1 marks a window that is disabled or has no compression mode, which keeps it
        // apart from an explicit none, stored as 0.
        if (!au8Enabled[i] || !COsXml::GetTagValue(aszWindow[i], "<compressionmode>", "</compressionmode>", szMode, sizeof(szMode), true, false))
        {
            ai32[i] = -1;
        }
        else
        {
            ai32[i] = strcasecmp(szMode, "none") != 0 ? 1 : 0;
        }
    }
    // Gaps take the other window of the side.
    if (ai32[1] == -1)
    {
        ai32[1] = ai32[0];
    }
    if (ai32[0] == -1)
    {
        ai32[0] = ai32[1];
    }
    if (ai32[3] == -1)
    {
        ai32[3] = ai32[2];
    }
    if (ai32[2] == -1)
    {
        ai32[2] = ai32[3];
    }
    if (ai32[0] == ai32[1] && ai32[1] == ai32[2] && ai32[2] == ai32[3])
    {
        SStrCpy(m_szCompressionSummary, sizeof(m_szCompressionSummary), YesNo(ai32[0]));
        return;
    }
    SideSummary(m_szCompressionSummary, sizeof(m_szCompressionSummary), YesNo(ai32[0]), YesNo(ai32[1]), YesNo(ai32[2]), YesNo(ai32[3]));
}

void CXmlSettings::SummarizeResolution()
{
    const char *aszWindow[4] = {m_szWindowFrontColor, m_szWindowFrontBitonal, m_szWindowRearColor, m_szWindowRearBitonal};
    const uint8_t au8Enabled[4] = {m_u8FrontColorEnabled, m_u8FrontBitonalEnabled, m_u8RearColorEnabled, m_u8RearBitonalEnabled};
    // Each entry holds up to eight characters and the terminator. The order is front colour, front
    // bitonal, rear colour, rear bitonal, and the fill step below relies on these pairs.
    char asz[4][9];
    for (int i = 0; i < 4; i++)
    {
        asz[i][0] = 0;
        if (au8Enabled[i] && COsXml::GetTagValue(aszWindow[i], "<imageresolutionx>", "</imageresolutionx>", asz[i], sizeof(asz[i]), true, false))
        {
            // Only the part before an underscore is shown, so 300_300 becomes 300.
            char *p = strchr(asz[i], '_');
            if (p)
            {
                *p = 0;
            }
        }
    }
    for (int i = 0; i < 4; i++)
    {
        if (!asz[i][0])
        {
            // Flipping the lowest bit gives the other window of the same side: 0 and 1 pair up, as
            // do 2 and 3. When both are empty the side stays empty.
            SStrCpy(asz[i], sizeof(asz[i]), asz[i ^ 1]);
        }
    }
    if (strcmp(asz[0], asz[1]) == 0 && strcmp(asz[1], asz[2]) == 0 && strcmp(asz[2], asz[3]) == 0)
    {
        SStrCpy(m_szResolutionSummary, sizeof(m_szResolutionSummary), asz[0]);
        return;
    }
    SideSummary(m_szResolutionSummary, sizeof(m_szResolutionSummary), asz[0], asz[1], asz[2], asz[3]);
}

// Saves the finished texts under tags that ReadSettingsFile looks up by the same names, so the two
// lists must be changed together. A side without an enabled window gets an empty camera entry.
bool CXmlSettings::WriteSettingsFile(const char *a_szPath)
{
    const uint64_t u64Size = 20480;
    char *sz = (char *)OSMEMALLOC(u64Size, "CXmlSettings");
    if (!sz)
    {
        OSLOG(1, "unable to get memory for data");
        return false;
    }
    const bool blFront = m_u8FrontColorEnabled || m_u8FrontBitonalEnabled;
    const bool blRear = m_u8RearColorEnabled || m_u8RearBitonalEnabled;
    // The chain stops at the first append that fails, so an incomplete text is never passed on to
    // be written. The illumination line stands ahead of the camera texts, which contain an
    // illumination element of their own.
    bool blOk = SStrCatf(sz, u64Size, "<illumination>%s</illumination>\r\n", m_szIllumination) >= 0 &&
                SStrCatf(sz, u64Size, "<modeldir>%s</modeldir>\r\n", m_szModelDir) >= 0 &&
                SStrCatf(sz, u64Size, "<serialnumber>%s</serialnumber>\r\n", m_szSerialNumber) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlsetconfg>%s</xmlsetconfg>\r\n", m_szSetConfig) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlccamfrnt>%s</xmlccamfrnt>\r\n", blFront ? m_szCameraFront : "") >= 0 &&
                SStrCatf(sz, u64Size, "<xmlccamrear>%s</xmlccamrear>\r\n", blRear ? m_szCameraRear : "") >= 0 &&
                SStrCatf(sz, u64Size, "<xmlwinfrntc>%s</xmlwinfrntc>\r\n", GetWindowFrontColor("")) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlwinfrntb>%s</xmlwinfrntb>\r\n", GetWindowFrontBitonal("")) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlwinrearc>%s</xmlwinrearc>\r\n", GetWindowRearColor("")) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlwinreadb>%s</xmlwinreadb>\r\n", GetWindowRearBitonal("")) >= 0 &&
                SStrCatf(sz, u64Size, "<xmlwinorder>%s</xmlwinorder>\r\n", m_szWindowOrder) >= 0;
    // A new file of the batch folder, written whole under a hidden name and
    // then named, so that a reader never sees half a file and a failure
    // leaves nothing; errno tells the disk's cause.
    int iErrno = blOk ? 0 : ENOMEM;
    if (blOk && (!a_szPath || !QueueWriteNewFile(a_szPath, sz, strlen(sz), &iErrno)))
    {
        blOk = false;
    }
    if (!blOk)
    {
        OSLOG(1, "unable to save settings");
    }
    OSMEMFREE(sz);
    // Set last, after logging and freeing, because those calls could change errno. A text that did
    // not fit gives ENOMEM, and a failure without a recorded cause, such as a null path, gives
    // EIO.
    errno = blOk ? 0 : (iErrno ? iErrno : EIO);
    return blOk;
}

// Restores the state saved by WriteSettingsFile without running the callbacks. The buffer returned
// by the read belongs to this method and is freed before it returns.
bool CXmlSettings::ReadSettingsFile(const char *a_szPath)
{
    char *szFile = nullptr;
    const EOSSTS eossts = OsFileReadFile(a_szPath, &szFile, false, 0, nullptr, -1);
    if (eossts != OS_STS_SUCCESS || !szFile)
    {
        OSLOG(1, "Read failed (%d): %s", (int)eossts, a_szPath ? a_szPath : "");
        return false;
    }
    // The barcode blocks need no entry here, since an enabled block is already part of its camera
    // text.
    struct
    {
        const char *szTag;
        char *szField;
        uint64_t u64Size;
    } afield[] = {{"illumination", m_szIllumination, sizeof(m_szIllumination)},
                  {"modeldir", m_szModelDir, sizeof(m_szModelDir)},
                  {"serialnumber", m_szSerialNumber, sizeof(m_szSerialNumber)},
                  {"xmlsetconfg", m_szSetConfig, sizeof(m_szSetConfig)},
                  {"xmlccamfrnt", m_szCameraFront, sizeof(m_szCameraFront)},
                  {"xmlccamrear", m_szCameraRear, sizeof(m_szCameraRear)},
                  {"xmlwinfrntc", m_szWindowFrontColor, sizeof(m_szWindowFrontColor)},
                  {"xmlwinfrntb", m_szWindowFrontBitonal, sizeof(m_szWindowFrontBitonal)},
                  {"xmlwinrearc", m_szWindowRearColor, sizeof(m_szWindowRearColor)},
                  {"xmlwinreadb", m_szWindowRearBitonal, sizeof(m_szWindowRearBitonal)},
                  {"xmlwinorder", m_szWindowOrder, sizeof(m_szWindowOrder)}};
    for (auto &f : afield)
    {
        char szOpen[32];
        char szClose[32];
        SStrPrintf(szOpen, sizeof(szOpen), "<%s>", f.szTag);
        SStrPrintf(szClose, sizeof(szClose), "</%s>", f.szTag);
        if (!COsXml::GetTagValue(szFile, szOpen, szClose, f.szField, f.u64Size, true, false))
        {
            // A tag that is missing or cannot be read empties its field, so no text from an
            // earlier Parse remains.
            f.szField[0] = 0;
        }
    }
    // The file stores no enabled flags. A window counts as enabled when its text is not empty, and
    // the flags have to be set before the summaries, which skip disabled windows.
    m_u8FrontColorEnabled = m_szWindowFrontColor[0] != 0;
    m_u8FrontBitonalEnabled = m_szWindowFrontBitonal[0] != 0;
    m_u8RearColorEnabled = m_szWindowRearColor[0] != 0;
    m_u8RearBitonalEnabled = m_szWindowRearBitonal[0] != 0;
    OSMEMFREE(szFile);
    SummarizeCompression();
    SummarizeResolution();
    return true;
}

// Copies the reportimage element out of a larger report into m_szReportImage and can replace the
// file name in it. A null image name keeps the name from the report.
bool CXmlSettings::MakeReportImage(const char *a_szReport, const char *a_szImageName)
{
    if (!a_szReport)
    {
        return false;
    }
    // The 32 bytes taken off leave room for the 27 characters of the opening and closing tags
    // added back around the body.
    char szBody[4096 - 32];
    if (!COsXml::GetTagValue(a_szReport, "<reportimage>", "</reportimage>", szBody, sizeof(szBody), true, false))
    {
        return false;
    }
    SStrPrintf(m_szReportImage, sizeof(m_szReportImage), "<reportimage>%s</reportimage>", szBody);
    if (a_szImageName)
    {
        // A "]]>" in the name splits the section instead of closing it.
        char szName[256];
        // The name is always wrapped in CDATA, so characters such as & in a file name need no
        // other escaping. A name too long for the buffer fails the call, although the member text
        // has already been filled.
        if (!ValueText(szName, sizeof(szName), a_szImageName, true))
        {
            return false;
        }
        COsXml::SetTagValue(m_szReportImage, sizeof(m_szReportImage), "<imagefilename>", "</imagefilename>", szName);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Exported callbacks

EOSSTS CXmlSettings::CXmlSettings_EnterDatabase(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->EnterDatabase();
}

EOSSTS CXmlSettings::CXmlSettings_ExitDatabase(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->ExitDatabase();
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseD(OsXmlCallback *a_posxmlcallback)
{
    // The parser object is passed along because the id is an attribute of the element, not part of
    // its text.
    return Settings(a_posxmlcallback)->EnterDatabaseD(a_posxmlcallback->posxml);
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDM(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->EnterDatabaseDM(Text(a_posxmlcallback));
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDEnumV(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->EnterDatabaseDEnumV(Text(a_posxmlcallback));
}

EOSSTS CXmlSettings::CXmlSettings_ExitDatabaseDFb00(OsXmlCallback *a_posxmlcallback)
{
    // Each window has a pair of callbacks with the same window number: the exit form passes false
    // for plain element text, the enum form passes true and so takes precedence in WindowValue.
    return Settings(a_posxmlcallback)->WindowValue(0, Text(a_posxmlcallback), false);
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDFb00EnumV(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(0, Text(a_posxmlcallback), true);
}

EOSSTS CXmlSettings::CXmlSettings_ExitDatabaseDFc00(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(1, Text(a_posxmlcallback), false);
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDFc00EnumV(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(1, Text(a_posxmlcallback), true);
}

EOSSTS CXmlSettings::CXmlSettings_ExitDatabaseDRb00(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(2, Text(a_posxmlcallback), false);
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDRb00EnumV(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(2, Text(a_posxmlcallback), true);
}

EOSSTS CXmlSettings::CXmlSettings_ExitDatabaseDRc00(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(3, Text(a_posxmlcallback), false);
}

EOSSTS CXmlSettings::CXmlSettings_EnterDatabaseDRc00EnumV(OsXmlCallback *a_posxmlcallback)
{
    return Settings(a_posxmlcallback)->WindowValue(3, Text(a_posxmlcallback), true);
}
