// The operator's remembered choices, per user, in the product key
// "SOFTWARE\<CompanyName>\FOLIO" of the user's registry store; and the
// uninstall clean-up, which removes the program's own data and those keys for
// this user and every other user profile. All values are text; numbers and
// switches are stored as decimal text.
#pragma once

#include <cstdint>
#include <string>

// The longest text value read back, in UTF-16 characters: a longer one reads
// as missing.
#define REGISTRY_TEXTMAX 259

// Reads values of the product key through one open holder.
class CUserRegistry
{
public:
    CUserRegistry();
    ~CUserRegistry();
    CUserRegistry(const CUserRegistry &) = delete;
    CUserRegistry &operator=(const CUserRegistry &) = delete;

    // Opens the product key, creating it when asked; false when the holder is
    // open already or the key cannot be had.
    bool Open(bool a_blCreate);
    void Close();

    // The default when the holder is not open, the value is missing, is not
    // text, or is longer than REGISTRY_TEXTMAX characters.
    bool ReadBool(const char *a_szName, bool a_blDefault);
    int32_t ReadInt(const char *a_szName, int32_t a_i32Default);
    std::string ReadString(const char *a_szName, const char *a_szDefault);

private:
    struct Impl;
    Impl *m_pimpl;
};

// Each write opens (creating) the key, stores the text and closes it; false
// when the key or the value cannot be written. Nothing is logged.
bool WriteRegistryBool(const char *a_szName, bool a_blValue);
bool WriteRegistryInt(const char *a_szName, int32_t a_i32Value);
bool WriteRegistryString(const char *a_szName, const char *a_szValue);

// "SOFTWARE\<CompanyName>\FOLIO", built on the first use that finds the
// configuration store.
const char *GetProductKeyName();

// Deletes the product key of the current user (no user name) or of the user of
// that profile folder; a missing key counts as deleted.
bool DeleteProductKey(const char *a_szUserName, const char *a_szProfilesFolder);

// Reading other users' data needs no privilege of the process to be switched
// on here; answers true.
bool EnableBackupRestore();

// The uninstall clean-up for "-ui": nothing when the mode's lowest bit is
// clear. It deletes the install files folder, the legacy model root, the
// user's log folder and the product keys, for this user and every other
// profile in the profiles folder (the parent of this user's home folder, or
// "/home" for a home folder right below the root). The
// temporary images folder is also the batch dialog's default destination: it
// keeps every file and link in it and only loses the folders that hold
// nothing; the remembered source and destination folders are kept wherever
// they are. No link is ever followed. True when every step succeeded.
bool PerformUninstallCleanup(int32_t a_i32Mode);
// The same with the profiles folder and this user's name given.
bool PerformUninstallCleanup(int32_t a_i32Mode, const char *a_szProfilesFolder, const char *a_szUserName);
