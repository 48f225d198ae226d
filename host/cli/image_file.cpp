// image_file.cpp: --png and --tiff for one input.
#include "host/cli/image_file.h"

#include "host/cli/image_input.h"

std::string imageFileTarget(const std::string &input, ImageFileKind kind) {
    const char *extension = kind == ImageFileKind::PNG_FILE ? ".png" : ".tif";
    const size_t slash = input.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // This is the last dot of the whole path, so it may lie in a directory's name. In "a.b/scan"
    // it is at 1, before nameStart at 4, and the extension is appended instead of the path being
    // cut inside the directory.
    const size_t dot = input.rfind('.');
    // A leading dot names a hidden file; it is no extension.
    if (dot == std::string::npos || dot <= nameStart) return input + extension;
    return input.substr(0, dot) + extension;
}

// A filter the user gave is kept even for bilevel rows; only the default gives way to NONE. Both
// the writing and the -v line ask here, so that the line names the filter that was used.
PngFilter pngFilterFor(const ImageFileSettings &settings, const Raster &raster) {
    return !settings.pngFilterGiven && raster.bits == 1 ? PngFilter::NONE : settings.pngFilter;
}

bool writeImageFile(const LoadedModule &module, const ImageFileSettings &settings, const uint8_t *data, size_t size,
                    const ByteSink &sink, ImageFileResult *result) {
    if (!readImage(data, size, &result->raster, &result->warnings, &result->error)) return false;
    if (settings.kind == ImageFileKind::PNG_FILE) {
        result->outcome = writePng(module, result->raster, pngFilterFor(settings, result->raster), sink);
    } else {
        // Refused before writeTiff starts, so that no byte has gone to the sink when the settings
        // do not fit the raster.
        if (!checkTiffSettings(result->raster, settings.tiff, &result->error)) return false;
        result->outcome = writeTiff(module, result->raster, settings.tiff, sink);
    }
    return result->outcome.ok;
}

bool verifyImageFile(ImageFileKind kind, const uint8_t *file, size_t size, const Raster &expected, std::string *error) {
    Raster actual;
    std::vector<std::string> warnings;
    const bool read = kind == ImageFileKind::PNG_FILE ? readPng(file, size, &actual, &warnings, error)
                                                 : readTiff(file, size, &actual, &warnings, error);
    if (!read) {
        *error = "verify: the written file cannot be read back: " + *error;
        return false;
    }
    // The readers warn when they convert or ignore something, so a file whose pixels match only
    // after such a conversion fails here, before the comparison.
    if (!warnings.empty()) {
        *error = "verify: reading the written file back gives a warning: " + warnings[0];
        return false;
    }
    // An empty string means that the rasters agree; otherwise it tells the difference.
    const std::string difference = compareRasters(expected, actual);
    if (!difference.empty()) {
        *error = "verify: " + difference;
        return false;
    }
    return true;
}

std::string describeImageFile(const LoadedModule &module, const ImageFileSettings &settings,
                              const ImageFileResult &result) {
    const Raster &raster = result.raster;
    const ImageOutcome &outcome = result.outcome;
    std::string text = raster.source + " " + describeShape(raster) + " -> ";
    if (settings.kind == ImageFileKind::PNG_FILE) {
        text += std::string("PNG, filter ") + pngFilterName(pngFilterFor(settings, raster));
    } else {
        text += "TIFF, Compression 8 (Adobe Deflate)";
        // Tag 0x103 is TIFF's Compression. The module's own number for it is told beside the 8
        // that the file carries.
        for (const auto &tag : announcedTags(module))
            if (tag.first == 0x103) text += " where the filter announces " + std::to_string(tag.second);
        text += std::string(", predictor ") + (tiffUsesPredictor(raster, settings.tiff.predictor) ? "horizontal" : "none");
        // writeTiff counts one job a strip, so the jobs are the strips. The last strip may have
        // fewer rows than told here.
        text += ", " + std::to_string(outcome.jobs) + " strip" + (outcome.jobs == 1 ? "" : "s") + " of " +
                std::to_string(tiffStripRows(raster, settings.tiff.stripRows)) + " rows";
    }
    text += ", " + std::to_string(outcome.filterInput) + " -> " + std::to_string(outcome.compressedBytes) +
            " bytes compressed, file " + std::to_string(outcome.fileBytes) + " bytes";
    return text;
}
