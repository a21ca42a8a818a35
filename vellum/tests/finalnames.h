// What a destination folder may hold after a batch: only the pages the save
// stage finished, each under the name it gives a page and whole.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

// The files of a_strFolder, sorted, once each is checked to be a page the
// save stage finished: under a final name as the stage forms it (the prefix,
// the date and time, "_", the counter in a_iDigits digits, the page's side,
// ".tif" or ".jpg"), so never under the hidden name a page is written under
// first (".~<hex>.<final name>"), and read whole by a reader. One failure for
// each file that is not.
inline std::vector<std::string> ExpectOnlyWholeFilesUnderFinalNames(const std::string &a_strFolder, int a_iDigits = 9, const std::string &a_strPrefix = "img")
{
    const std::regex regexRest("[0-9]{8}T[0-9]{6}_[0-9]{" + std::to_string(a_iDigits) + "}[AB]?\\.(tif|jpg)");
    const std::vector<std::string> vecFiles = ListFolder(a_strFolder);
    for (const std::string &str : vecFiles)
    {
        if (str.compare(0, a_strPrefix.size(), a_strPrefix) != 0 || !std::regex_match(str.substr(a_strPrefix.size()), regexRest))
        {
            ADD_FAILURE() << "not the final name of a saved page: " << str << " (in " << a_strFolder << ")";
            continue;
        }
        const bool blTiff = str.compare(str.size() - 4, 4, ".tif") == 0;
        if (blTiff ? NeedTool("tiffinfo", "libtiff-tools") : NeedTool("identify", "imagemagick"))
        {
            // A file cut short fails the test in RunTool, which names the
            // command (with the path) and what the tool said.
            RunTool(std::string(blTiff ? "tiffinfo -D" : "identify -regard-warnings") + " '" + a_strFolder + "/" + str + "' 2>&1");
        }
    }
    return vecFiles;
}
