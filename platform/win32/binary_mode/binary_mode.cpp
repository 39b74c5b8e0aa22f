// Standard input, output and error carry bytes, as on Linux: the C library's
// text mode would add a CR before every LF (CR LF lines would end CR CR LF)
// and drop CRs read. Compiled into each program so it runs before main.
#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

struct BinaryStandardStreams {
    BinaryStandardStreams()
    {
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
    }
};

const BinaryStandardStreams binaryStandardStreams;

}  // namespace
