/*
 * Builds ICC colour profiles in memory with Little CMS and writes them to disk. The output spaces
 * hand their white point, primaries and gamma to one shared helper, while the input space is the
 * library's built-in sRGB. Each create function returns a handle the caller must close, or null on
 * failure. The save step answers null with an error, so a handle may be passed on unchecked.
 */
#include "mrtprofiles.h"

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
cmsHPROFILE MakeMatrixProfile(const cmsCIExyY &a_xyWhite, const cmsCIExyYTRIPLE &a_xyPrimaries, double a_dGamma, const char *a_szDescription,
                              const char *a_szCopyright)
{
    cmsToneCurve *pcurve = cmsBuildGamma(nullptr, a_dGamma);
    if (!pcurve)
    {
        return nullptr;
    }
    // One curve serves all three channels; the profile keeps its own copies, so the curve is freed
    // whether or not the profile was made.
    cmsToneCurve *apcurve[3] = {pcurve, pcurve, pcurve};
    cmsHPROFILE hprofile = cmsCreateRGBProfile(&a_xyWhite, &a_xyPrimaries, apcurve);
    cmsFreeToneCurve(pcurve);
    if (!hprofile)
    {
        return nullptr;
    }
    // Archive validators accept only version 2 profiles.
    cmsSetProfileVersion(hprofile, 2.1);
    // Little CMS picks a text tag's stored type by the profile's version, so these texts are
    // written after the version is set.
    cmsMLU *pmluDescription = cmsMLUalloc(nullptr, 1);
    cmsMLU *pmluCopyright = cmsMLUalloc(nullptr, 1);
    bool blOk = pmluDescription && pmluCopyright && cmsMLUsetASCII(pmluDescription, "en", "US", a_szDescription) &&
                cmsMLUsetASCII(pmluCopyright, "en", "US", a_szCopyright) &&
                cmsWriteTag(hprofile, cmsSigProfileDescriptionTag, pmluDescription) &&
                cmsWriteTag(hprofile, cmsSigCopyrightTag, pmluCopyright);
    if (pmluDescription)
    {
        cmsMLUfree(pmluDescription);
    }
    if (pmluCopyright)
    {
        cmsMLUfree(pmluCopyright);
    }
    // A version 2 profile names its own media white; the colorants stay adapted to D50.
    cmsCIEXYZ xyzWhite;
    // With Y = 1, X is x/y and Z is (1-x-y)/y: D65 gives about 0.9505, 1, 1.0891. This replaces
    // the white point written when the profile was made.
    cmsxyY2XYZ(&xyzWhite, &a_xyWhite);
    blOk = blOk && cmsWriteTag(hprofile, cmsSigMediaWhitePointTag, &xyzWhite);
    cmsSetHeaderRenderingIntent(hprofile, INTENT_PERCEPTUAL);
    cmsSetDeviceClass(hprofile, cmsSigDisplayClass);
    if (!blOk)
    {
        cmsCloseProfile(hprofile);
        return nullptr;
    }
    return hprofile;
}
} // namespace

cmsHPROFILE MrtProfileCreateAdobeRgb()
{
    const cmsCIExyY xyD65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE xyPrimaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    // 563/256 is 2.19921875, which fixed-point fields hold without rounding.
    return MakeMatrixProfile(xyD65, xyPrimaries, 563.0 / 256.0, "Compatible with Adobe RGB (1998)", "No copyright, use freely");
}

cmsHPROFILE MrtProfileCreateProPhoto()
{
    const cmsCIExyY xyD50 = {0.3457, 0.3585, 1.0};
    const cmsCIExyYTRIPLE xyPrimaries = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    return MakeMatrixProfile(xyD50, xyPrimaries, 1.8, "ProPhoto RGB (ROMM RGB)", "No copyright, use freely");
}

cmsHPROFILE MrtProfileCreateInputRgb()
{
    return cmsCreate_sRGBProfile();
}

int MrtProfileSave(cmsHPROFILE a_hprofile, const char *a_szPath)
{
    if (!a_hprofile || !a_szPath)
    {
        return 1;
    }
    // The first call, without a buffer, only asks for the size.
    cmsUInt32Number u32Size = 0;
    if (!cmsSaveProfileToMem(a_hprofile, nullptr, &u32Size) || u32Size == 0)
    {
        return 1;
    }
    std::vector<uint8_t> vec(u32Size);
    if (!cmsSaveProfileToMem(a_hprofile, vec.data(), &u32Size))
    {
        return 1;
    }
    // A temporary name of our own, made exclusively (mkstemp), renamed when whole.
    std::string strTemp = std::string(a_szPath) + ".XXXXXX";
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces an old file in one step.
    const int fd = mkstemp(strTemp.data());
    if (fd < 0)
    {
        return 1;
    }
    // On the disk before its name, and the name with its folder.
    const bool blWritten = write(fd, vec.data(), u32Size) == (ssize_t)u32Size && fsync(fd) == 0;
    // close comes first so that it runs even after a failed write. mkstemp gives owner-only
    // access, hence the chmod before the name appears.
    if (close(fd) != 0 || !blWritten || chmod(strTemp.c_str(), 0644) != 0 || rename(strTemp.c_str(), a_szPath) != 0)
    {
        unlink(strTemp.c_str());
        return 1;
    }
    const std::string strPath = a_szPath;
    const std::string::size_type pos = strPath.rfind('/');
    // "/a.icc" opens "/", "/tmp/a.icc" opens "/tmp", and a bare name opens ".". If this sync fails
    // the result is 1, though the new file is already in place.
    const int fdFolder = open(pos == std::string::npos ? "." : strPath.substr(0, pos == 0 ? 1 : pos).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool blSynced = fdFolder >= 0 && fsync(fdFolder) == 0;
    if (fdFolder >= 0)
    {
        close(fdFolder);
    }
    return blSynced ? 0 : 1;
}
