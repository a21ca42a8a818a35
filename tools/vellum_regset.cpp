// Sets the program's remembered choices in the user's registry store, as the
// batch dialog and the main window store them, so that a script can start the
// program with a batch ready (scripts/screenshots.sh):
//
//     vellum_regset s:Source=savebatch s:SrcFolder=/data/in i:DestFmt=2 b:ShowOnScan=0
//
// s: text, i: number, b: switch (0 or 1). The store is the one the program
// finds with the same environment (XDG_CONFIG_HOME).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosservices.h"
#include "registry.h"

extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellum</uniquename>\n\t<entity>application</entity>\n"
                                              "\t<loglevel>0</loglevel>\n</arguments>";

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: %s s:Name=text | i:Name=number | b:Name=0|1 ...\n", argv[0]);
        return 2;
    }
    setenv("VPL_NOLOGGING", "1", 1);
    OsServicesStart("<arguments></arguments>");
    int iStatus = 0;
    for (int i = 1; i < argc; i++)
    {
        const std::string str = argv[i];
        const size_t sizetEqual = str.find('=');
        if (str.size() < 3 || str[1] != ':' || sizetEqual == std::string::npos || sizetEqual < 3)
        {
            fprintf(stderr, "not a setting: %s\n", argv[i]);
            iStatus = 2;
            continue;
        }
        const std::string strName = str.substr(2, sizetEqual - 2);
        const std::string strValue = str.substr(sizetEqual + 1);
        bool blOk = false;
        switch (str[0])
        {
        case 's': blOk = WriteRegistryString(strName.c_str(), strValue.c_str()); break;
        case 'i': blOk = WriteRegistryInt(strName.c_str(), (int32_t)strtol(strValue.c_str(), nullptr, 0)); break;
        case 'b': blOk = WriteRegistryBool(strName.c_str(), strValue == "1"); break;
        default: break;
        }
        if (!blOk)
        {
            fprintf(stderr, "not stored: %s\n", argv[i]);
            iStatus = 1;
        }
    }
    OsServicesStop();
    return iStatus;
}
