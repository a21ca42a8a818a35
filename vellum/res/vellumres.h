// The program's dialog, menu and toolbar templates, and its pictures.
#pragma once

#include <cstdint>

class UiImage;

// Registers the templates with the window layer; safe to call again.
void RegisterVellumTemplates();

// The file whose resource area holds the pictures ("PNG900", "ICON150"):
// null for the program itself.
void SetVellumPictureModule(const char *a_szModule);
// Decodes the named picture of the resource area; false when it is missing
// or not a picture (logged by the caller).
bool LoadVellumPicture(const char *a_szName, UiImage *a_puiimage, const char **a_pszFailure);
