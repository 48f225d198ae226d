// module_resources.cpp: the Linux module's string table and version data, the
// same texts and numbers that imgdefl.rc gives the DLL.
#include "resources/module_resources.h"

#include "filter/imgdefl.h"
#include "resources/version.h"

namespace {
constexpr ModuleString STRINGS[] = {
    {IDS_VERSION, IMGDEFL_TEXT_128},
    {IDS_DESCRIPTION, IMGDEFL_TEXT_129},
    {IDS_RIGHTS, IMGDEFL_TEXT_130},
    {IDS_ZIP_INIT_ERROR, IMGDEFL_TEXT_4701},
    {IDS_ZIP_COMPRESSION_ERROR, IMGDEFL_TEXT_4702},
    {IDS_ZIP_COMPRESSION_ERROR_2, IMGDEFL_TEXT_4703},
};
}

extern "C" __attribute__((visibility("default"))) const ModuleResources imgdeflResources = {
    {IMGDEFL_VERSION_MAJOR, IMGDEFL_VERSION_MINOR, IMGDEFL_VERSION_PATCH, IMGDEFL_VERSION_BUILD},
    IMGDEFL_VERSION_STRING,
    IMGDEFL_FILE_DESCRIPTION,
    IMGDEFL_INTERNAL_NAME,
    IMGDEFL_PRODUCT_NAME,
    IMGDEFL_ORIGINAL_FILENAME,
    sizeof(STRINGS) / sizeof(STRINGS[0]),
    STRINGS,
};
