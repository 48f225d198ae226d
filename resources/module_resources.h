// module_resources.h: how the string table and version data reach a host on a
// platform without Windows resources. The Linux module exports one data symbol,
// imgdeflResources (look it up with dlsym), holding the same strings and version
// numbers that the DLL carries in its string table and version block.
#ifndef IMGDEFL_MODULE_RESOURCES_H
#define IMGDEFL_MODULE_RESOURCES_H

#include <stdint.h>

struct ModuleString {
    uint32_t id;       // string table id: 128, 129, 130, 4701, 4702, 4703
    const char *text;  // UTF-8 (all ASCII), as in the DLL's US English table
};

struct ModuleResources {
    uint16_t fileVersion[4];     // 58, 6, 3, 2225; the product version is the same
    const char *versionString;   // "FileVersion" and "ProductVersion": "58.6.3.2225"
    const char *fileDescription; // "Raster to ZIP Filter"
    const char *internalName;    // "IMGDEFL"
    const char *productName;     // "IMGDEFL"
    const char *originalFilename;  // "IMGDEFL.OVW"
    uint32_t stringCount;
    const ModuleString *strings;
};

// The symbol's name, for dlsym.
#define IMGDEFL_RESOURCES_SYMBOL "imgdeflResources"

extern "C" const ModuleResources imgdeflResources;

// The text of id in resources, or null.
inline const char *findModuleString(const ModuleResources *resources, uint32_t id) {
    for (uint32_t i = 0; i < resources->stringCount; i++)
        if (resources->strings[i].id == id) return resources->strings[i].text;
    return nullptr;
}

#endif
