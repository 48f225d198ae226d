// entry.cpp: VorMain, the module's one entry point: dispatch of the host's
// messages, the compression tag, and the packing of failure statuses with the
// filter's id. Every message the filter does not consume goes to the host's
// default handler exactly as received.
#include "filter/host_runtime.h"
#include "filter/imgdefl.h"
#include "filter/module.h"
#include "filter/zip_context.h"

#if defined(_WIN32)
#define IMGDEFL_EXPORT
#else
#define IMGDEFL_EXPORT __attribute__((visibility("default")))
#endif

namespace {

ZipContext *contextOf(FilterInstance *instance) {
    return reinterpret_cast<ZipContext *>(reinterpret_cast<uint8_t *>(instance) + instance->privateOffset);
}

int32_t passOn(FilterInstance *instance, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return HostDefaultMain(instance, message, wParam, lParam);
}

}  // namespace

extern "C" IMGDEFL_EXPORT int32_t VOR_CALL VorMain(FilterInstance *instance, uint32_t message, uintptr_t wParam,
                                                   intptr_t lParam) {
    switch (message & MSG_NUMBER_MASK) {
    case MSG_START: {
        // The job messages mean nothing without an instance: there is no
        // context to work on and no id to pack, so nothing is called.
        if (instance == nullptr) return ERR_INVALID_OBJECT;
        const int32_t status = zipStart(contextOf(instance));
        if (status < 0) return packStatus(status, instance->filterId);
        return passOn(instance, message, wParam, lParam);
    }
    case MSG_WRITE: {
        if (instance == nullptr) return ERR_INVALID_OBJECT;
        const uint32_t count = uint32_t(wParam & 0xFFFF);
        const auto *data = reinterpret_cast<const uint8_t *>(lParam);
        if (count != 0 && data == nullptr) return packStatus(ERR_INVALID_OBJECT, instance->filterId);
        int32_t status = zipWrite(contextOf(instance), instance, count, data);
        if (status == -1) status = ERR_WRITE_FAILED;
        if (status < 0) return packStatus(status, instance->filterId);
        return passOn(instance, message, wParam, lParam);
    }
    case MSG_FINISH: {
        if (instance == nullptr) return ERR_INVALID_OBJECT;
        const int32_t status = zipFinish(contextOf(instance), instance);
        const int32_t passed = passOn(instance, message, wParam, lParam);
        return status < 0 ? packStatus(status, instance->filterId) : passed;
    }
    case MSG_SET_TAG:
        if ((wParam & 0xFFFF) != TAG_COMPRESSION) return passOn(instance, message, wParam, lParam);
        if (instance == nullptr) return ERR_INVALID_OBJECT;
        if (instance->callbackHandle != nullptr && instance->callbackEntry != nullptr)
            (void)instance->callbackEntry(instance->callbackHandle, message, wParam, lParam);
        // Whatever value arrived, the data this filter produces is zlib data.
        return passOn(instance, message | MSG_FLAG_REWRITTEN, wParam, COMPRESSION_CODE_ZIP);
    case MSG_QUERY_PRIVATE_SIZE:
        return int32_t(sizeof(ZipContext));
    case MSG_ANNOUNCE_TAGS:
        if (instance == nullptr) return ERR_INVALID_OBJECT;
        if (instance->ownerEntry != nullptr) {
            (void)instance->ownerEntry(instance->ownerHandle, MSG_DEFINE_TAG, 1, TAG_DEFINE_COMPRESSION);
            (void)instance->ownerEntry(instance->ownerHandle, MSG_SET_TAG, TAG_COMPRESSION, COMPRESSION_CODE_ZIP);
        }
        return passOn(instance, message, wParam, lParam);
    case MSG_GET_MODULE_HANDLE: {
        // The cell is pointer-sized: 32 bits in the 32-bit module, as the host
        // expects, and wide enough for the handle in a 64-bit build.
        auto *cell = reinterpret_cast<uintptr_t *>(lParam);
        if (cell == nullptr) return ERR_INVALID_OBJECT;
        *cell = moduleHandle();
        return 0;
    }
    default:
        return passOn(instance, message, wParam, lParam);
    }
}
