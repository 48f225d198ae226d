// zip_context.cpp: the compression job of one filter instance: start, the drain
// loop shared by write and finish, and the release at the finish.
#include "filter/zip_context.h"

#include "filter/host_runtime.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

namespace {

// Only while a stream is held: a fresh output area for the engine.
void resetOutput(ZipContext *context) {
    DeflateStream *stream = context->stream;
    context->outCursor = context->outBuffer;
    context->pieceStart = context->outBuffer;
    context->outSize = int32_t(OUTPUT_PIECE_SIZE);
    stream->nextOut = context->outBuffer;
    stream->availOut = int32_t(OUTPUT_PIECE_SIZE);
    stream->outputSize = int32_t(OUTPUT_PIECE_SIZE);
}

// The next filter may call back into the filter while it holds the piece; the
// flag makes every job operation of this context refuse until it returns, since
// the engine stands between two calls and the area is full.
int32_t handOver(ZipContext *context, FilterInstance *instance, const uint8_t *bytes, uint32_t count) {
    DeflateStream *stream = context->stream;
    stream->pieceLent = 1;
    const int32_t status =
        instance->nextEntry(instance->nextHandle, MSG_WRITE, count, reinterpret_cast<intptr_t>(bytes));
    stream->pieceLent = 0;
    return status;
}

bool isPieceLent(const ZipContext *context) {
    return context->stream != nullptr && context->stream->pieceLent != 0;
}

enum class Drain {
    NEED_INPUT,     // the engine took all input
    STREAM_END,     // the stream is complete and its last piece handed over
    ENGINE_FAILED,  // the engine failed, or there is no stream
    REFUSED,        // the next filter refused a full piece; refusal holds its status
};

Drain drain(ZipContext *context, FilterInstance *instance, int32_t *refusal) {
    for (;;) {
        if (context->stream == nullptr) return Drain::ENGINE_FAILED;
        const int32_t result = runStream(context->stream);
        if (result != DS_NEED_INPUT && result != DS_OUTPUT_FULL && result != DS_STREAM_END)
            return Drain::ENGINE_FAILED;
        context->outCursor = context->stream->nextOut;
        if (result == DS_NEED_INPUT) return Drain::NEED_INPUT;
        const bool hasNext = instance->nextHandle != nullptr;
        if (result == DS_STREAM_END) {
            // The last piece's status is not looked at: the stream is complete.
            if (hasNext)
                (void)handOver(context, instance, context->pieceStart, uint32_t(context->outCursor - context->pieceStart));
            context->endCode = 1;
            return Drain::STREAM_END;
        }
        if (hasNext) {
            const int32_t status = handOver(context, instance, context->outBuffer, OUTPUT_PIECE_SIZE);
            if (status < 0) {
                *refusal = status;
                return Drain::REFUSED;
            }
        }
        resetOutput(context);
    }
}

void releaseJob(ZipContext *context) {
    if (context->stream != nullptr) {
        releaseStream(context->stream);
        context->stream = nullptr;
    }
    if (context->outBuffer != nullptr) {
        (void)HostFree(context->outBuffer);
        context->outBuffer = nullptr;
    }
}

}  // namespace

int32_t zipStart(ZipContext *context) {
    if (isPieceLent(context)) return ERR_INVALID_OBJECT;
    releaseJob(context);  // a job left open by a host that never finished it
    context->outBuffer = nullptr;
    context->endCode = 0;
    context->outBuffer = static_cast<uint8_t *>(HostAlloc(OUTPUT_PIECE_SIZE, HOST_NO_FILL));
    if (context->outBuffer == nullptr) return ERR_OUT_OF_MEMORY;
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) {
        (void)HostFree(context->outBuffer);
        context->outBuffer = nullptr;
        return ERR_OUT_OF_MEMORY;
    }
    context->stream = stream;
    resetOutput(context);
    return 0;
}

int32_t zipWrite(ZipContext *context, FilterInstance *instance, uint32_t count, const uint8_t *data) {
    if (count == 0) return 0;
    if (context->endCode != 0 || isPieceLent(context)) return ERR_ZIP_COMPRESSION;
    if (context->stream != nullptr) {
        context->inData = data;
        context->inCount = count;
        context->stream->nextIn = data;
        context->stream->availIn = int32_t(count);
    }
    int32_t refusal = 0;
    switch (drain(context, instance, &refusal)) {
    case Drain::NEED_INPUT:
    case Drain::STREAM_END:
        return 0;
    case Drain::ENGINE_FAILED:
        return ERR_ZIP_COMPRESSION;
    case Drain::REFUSED:
        break;
    }
    if (refusal == ERR_CANCELLED) {
        context->endCode = ERR_CANCELLED;
        return ERR_CANCELLED;
    }
    // Any other refusal loses the refused piece; the job stays open.
    resetOutput(context);
    return refusal;
}

int32_t zipFinish(ZipContext *context, FilterInstance *instance) {
    if (isPieceLent(context)) return ERR_ZIP_COMPRESSION;
    int32_t status = 0;
    if (context->endCode == 0) {
        if (context->stream != nullptr) {
            context->inData = nullptr;
            context->inCount = 0;
            context->stream->nextIn = nullptr;
            context->stream->availIn = 0;
        }
        int32_t refusal = 0;
        switch (drain(context, instance, &refusal)) {
        case Drain::STREAM_END:
            status = 0;
            break;
        case Drain::NEED_INPUT:
        case Drain::ENGINE_FAILED:
            status = ERR_ZIP_COMPRESSION;
            break;
        case Drain::REFUSED:
            status = refusal;
            break;
        }
    }
    releaseJob(context);
    return status < 0 ? status : 0;
}
