// A WinCGI program for the end-to-end tests: reads its data file (the one
// argument) and writes a response naming the request method and query to
// the output file the data file names.
#include <cstdio>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    char output[MAX_PATH];
    char method[64];
    char query[256];
    GetPrivateProfileStringA("System", "Output File", "", output, sizeof output, argv[1]);
    GetPrivateProfileStringA("CGI", "Request Method", "", method, sizeof method, argv[1]);
    GetPrivateProfileStringA("CGI", "Query String", "", query, sizeof query, argv[1]);
    std::FILE* file = std::fopen(output, "wb");
    if (file == nullptr) return 1;
    std::fprintf(file, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nWinCGI %s %s\r\n", method, query);
    std::fclose(file);
    return 0;
}
