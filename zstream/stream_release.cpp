// stream_release.cpp: releaseStream, the end of a stream for the engine's caller.
// Apart from the stream driver so that a scripted engine in place of runStream
// and releaseStreamStorage still gives back the symbol buffer and the record.
#include "filter/host_runtime.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

void releaseStream(DeflateStream *stream) {
    releaseStreamStorage(stream);
    if (stream->symbolBlock != nullptr) {
        stream->symbols = nullptr;
        (void)HostFreeBuffer(stream->symbolBlock);
        stream->symbolBlock = nullptr;
    }
    (void)HostFree(stream);
}
