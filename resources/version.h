/* version.h: the module's version number and the texts of its resources, in
   one place. The Windows resource script (imgdefl.rc), the Linux resource
   record (module_resources.cpp) and the tests all read them from here. Plain
   preprocessor definitions, so that the resource compiler can read them too. */
#ifndef IMGDEFL_VERSION_H
#define IMGDEFL_VERSION_H

#define IMGDEFL_VERSION_MAJOR 58
#define IMGDEFL_VERSION_MINOR 6
#define IMGDEFL_VERSION_PATCH 3
#define IMGDEFL_VERSION_BUILD 2225
#define IMGDEFL_VERSION_STRING "58.6.3.2225"

#define IMGDEFL_FILE_DESCRIPTION "Raster to ZIP Filter"
#define IMGDEFL_INTERNAL_NAME "IMGDEFL"
#define IMGDEFL_PRODUCT_NAME "IMGDEFL"
#define IMGDEFL_ORIGINAL_FILENAME "IMGDEFL.OVW"
#define IMGDEFL_COMPANY_NAME "The imgdefl developers"
#define IMGDEFL_LEGAL_COPYRIGHT "Copyright (C) 2026 The imgdefl developers"

/* String table, US English. 4702 is the text of the status -4702; 4701 and
   4703 are texts of the same family that the filter never reports. */
#define IMGDEFL_TEXT_128 "RURIZOD Version " IMGDEFL_VERSION_STRING
#define IMGDEFL_TEXT_129 "|Raster to ZIP Filter"
#define IMGDEFL_TEXT_130 "Copyright (C) 2026 The imgdefl developers. Distributed without warranty."
#define IMGDEFL_TEXT_4701 "ZIP Initialization Error"
#define IMGDEFL_TEXT_4702 "ZIP Compression Error"
#define IMGDEFL_TEXT_4703 "ZIP Compression Error"

#endif
