// The engine's colour profiles: the input space it assumes for scanner pixels
// and the two output spaces a batch may ask for.
#pragma once

#include <lcms2.h>

// File names of the output profiles in the engine's folder.
#define MRT_PROFILE_ADOBERGB "AdobeRGB1998.icc"
#define MRT_PROFILE_PROPHOTO "ProPhoto.icm"

// An Adobe RGB (1998)-compatible matrix profile: D65 white, primaries
// 0.64/0.33, 0.21/0.71, 0.15/0.06, gamma 563/256; ICC version 2.1.
cmsHPROFILE MrtProfileCreateAdobeRgb();
// ROMM RGB (ProPhoto): D50 white, gamma 1.8; ICC version 2.1.
cmsHPROFILE MrtProfileCreateProPhoto();
// The scanner's input space for colour pixels: sRGB.
cmsHPROFILE MrtProfileCreateInputRgb();
// Writes a profile to a file through a temporary name and a rename; 0 on success.
int MrtProfileSave(cmsHPROFILE a_hprofile, const char *a_szPath);
