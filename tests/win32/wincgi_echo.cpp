// A WinCGI program for the end-to-end tests: reads its data file (the one
// argument) and writes a response naming the request method and query,
// followed by the request's body as the content file holds it, to the output
// file the data file names.
#include <cstdio>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    char output[MAX_PATH];
    char content[MAX_PATH];
    char method[64];
    char query[256];
    GetPrivateProfileStringA("System", "Output File", "", output, sizeof output, argv[1]);
    GetPrivateProfileStringA("System", "Content File", "", content, sizeof content, argv[1]);
    GetPrivateProfileStringA("CGI", "Request Method", "", method, sizeof method, argv[1]);
    GetPrivateProfileStringA("CGI", "Query String", "", query, sizeof query, argv[1]);
    std::FILE* file = std::fopen(output, "wb");
    if (file == nullptr) return 1;
    std::fprintf(file, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nWinCGI %s %s\r\n", method, query);
    if (std::FILE* body = content[0] != '\0' ? std::fopen(content, "rb") : nullptr) {
        char block[16384];
        std::size_t read = 0;
        while ((read = std::fread(block, 1, sizeof block, body)) > 0) std::fwrite(block, 1, read, file);
        std::fclose(body);
    }
    std::fclose(file);
    return 0;
}
