// Writes the engine's output profiles into a folder: mrtprofiletool <folder>.
#include <cstdio>
#include <string>

#include "mrtprofiles.h"

// Returns 2 for a wrong call and 1 at the first profile that fails; one written before it stays in
// the folder.
int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: mrtprofiletool <folder>\n");
        return 2;
    }
    const std::string strFolder = argv[1];
    struct
    {
        cmsHPROFILE (*pfnCreate)();
        const char *szName;
    } aprofile[] = {{MrtProfileCreateAdobeRgb, MRT_PROFILE_ADOBERGB}, {MrtProfileCreateProPhoto, MRT_PROFILE_PROPHOTO}};
    for (const auto &p : aprofile)
    {
        cmsHPROFILE hprofile = p.pfnCreate();
        const std::string strPath = strFolder + "/" + p.szName;
        // A profile that could not be created arrives here as null and comes back as 1, so both
        // failures share the message below.
        const int iRc = MrtProfileSave(hprofile, strPath.c_str());
        if (hprofile)
        {
            cmsCloseProfile(hprofile);
        }
        if (iRc != 0)
        {
            fprintf(stderr, "mrtprofiletool: cannot write %s\n", strPath.c_str());
            return 1;
        }
    }
    return 0;
}
