#include "server/router/router.h"

#include "platform/owners.h"
#include "platform/process.h"
#include "server/access/path_resolution.h"
#include "server/config/server_config.h"
#include "server/gateways/cgi.h"
#include "server/gateways/wincgi.h"
#include "server/http/directory_listing.h"
#include "server/http/file_response.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/http/url_host.h"

namespace kelvo {
namespace {

constexpr std::string_view kFileNotFoundText = "File not found";
constexpr std::string_view kFileIoErrorText = "File IO Error";

// script: the checked file at localPath, which is what a gateway runs.
AnswerEnd RunGateway(ScriptingMode mode, ConnectionContext& context, RequestInfo& request, const RouterText& path,
                     const RouterText& query, const LocalPath& localPath, OwnedFile& script)
{
    switch (mode) {
    case kScriptingNone:
        return SendErrorResponse(kStatusForbidden, context, request);
    case kScriptingWinCgi:
        return RunWinCgiScript(context, request, path.view(), query.view(), localPath.c_str(), script);
    case kScriptingCgi:
        return RunCgiScript(context, request, path.view(), query.view(), localPath.c_str(), script);
    case kScriptingIsapi:
        return RunIsapiScript(context, request, path.view(), query.view(), localPath.c_str(), script);
    }
    return SendErrorResponse(kStatusInternalError, context, request);
}

// Room for "http://", the longest host part and the longest path.
using RedirectLocation = FixedText<7 + UrlHost::kMaxLength + RouterText::kMaxLength + 1>;

// "http://" + the host part + path; false when it does not fit.
bool BuildLocation(RedirectLocation& location, const RouterText& path, const RequestInfo& request)
{
    bool fits = location.Assign("http://");
    fits = fits && location.Append(BuildUrlHost(request.host.view()));
    return fits && location.Append(path.view());
}

bool RunsScripts(ScriptingMode mode)
{
    return mode == kScriptingCgi || mode == kScriptingWinCgi;
}

// A file the mapping's gateway would run: its bytes are the script's source,
// never sent. CGI runs an executable file or one naming its interpreter
// after "#!"; WinCGI runs an executable file alone. Judged on the file
// opened, the one that would be sent.
bool IsScriptOfItsMapping(ScriptingMode mode, const LocalPath& localPath, const OwnedFile& file)
{
    if (!RunsScripts(mode)) return false;
    ScriptProgram program;
    if (ResolveScriptProgram(localPath.c_str(), file.get(), &program) != 0) return false;
    return mode == kScriptingCgi || program.interpreter.empty();
}

// A simple request's connection ends after its answer whatever the send
// did, and a socket failure is not reported: the result has no one to tell.
void SendText(ConnectionContext& context, std::string_view text)
{
    // A simple request's connection ends after its one answer, sent or not.
    static_cast<void>(SendAnswerBytes(context, text.data(), text.size()));
}

}  // namespace

int SplitQuery(std::string_view uri, RouterText& path, RouterText& query)
{
    std::size_t mark = uri.find('?');
    if (mark == std::string_view::npos) {
        query.Clear();
        return path.Assign(uri) ? 0 : -1;
    }
    bool fits = path.Assign(uri.substr(0, mark));
    fits = query.Assign(uri.substr(mark + 1)) && fits;
    return fits ? 1 : -1;
}

TargetKind ResolveDefaultDocument(LocalPath& localPath, RouterText& path)
{
    const bool pathEndsWithSlash = path.back() == '/';
    // The root itself keeps its separator: it is the whole path.
    if (localPath.size() > 1 && localPath.back() == kPathSeparator) localPath.Cut(localPath.size() - 1);
    FileAttributes attributes{};
    if (GetPathAttributes(localPath.c_str(), &attributes) != 0) return kTargetMissing;
    if (!attributes.isDirectory) return kTargetFile;

    const std::size_t directoryLength = localPath.size();
    LocalPath document = localPath;
    bool fits = true;
    if (document.back() != kPathSeparator) fits = document.Append(kPathSeparator);
    fits = fits && document.Append(kDefaultDocument);
    // Only a file counts as the default document; a copy of the path keeps a
    // nested look-up from changing it.
    RouterText innerPath = path;
    if (fits && ResolveDefaultDocument(document, innerPath) == kTargetFile) {
        if (!pathEndsWithSlash && !path.Append('/')) return kTargetMissing;
        if (!path.Append(kDefaultDocument)) return kTargetMissing;
        localPath = document;
        return kTargetIndexDocument;
    }
    localPath.Cut(directoryLength);
    if (!pathEndsWithSlash && !path.Append('/')) return kTargetMissing;
    return kTargetDirectory;
}

AnswerEnd RouteRequest(ConnectionContext& context, RequestInfo& request)
{
    RouterText path;
    RouterText query;
    int hasQuery = SplitQuery(request.uri.view(), path, query);
    if (hasQuery < 0) {
        return SendErrorResponse(kStatusBadRequest, context, request);
    }

    // Where a file would be sent or run, the check of its path opens it, so
    // it is neither looked up nor opened again: a script that could not be
    // opened is left to its gateway, which answers why.
    const bool postWithBody = EqualsIgnoringCase(request.method.view(), "POST") && request.contentLength > 0;
    const bool runsScript = hasQuery == 1 || postWithBody;
    const bool sendsFile = !runsScript && (EqualsIgnoringCase(request.method.view(), "GET") ||
                                           EqualsIgnoringCase(request.method.view(), "HEAD"));
    ResolvedPath resolved;
    ResolvedFile opened;
    const AccessDecision decision = sendsFile || runsScript
                                        ? ResolveRequestPath(path.view(), context, request, resolved, opened)
                                        : ResolveRequestPath(path.view(), context, request, resolved);
    switch (decision) {
    case kAccessGranted:
        break;
    case kAccessForbidden:
        return SendErrorResponse(kStatusForbidden, context, request);
    case kAccessAuthenticationRequired:
        return SendAuthenticationChallenge(resolved.matchedRemotePath.c_str(), context, request);
    case kAccessBadRequest:
        return SendErrorResponse(kStatusBadRequest, context, request);
    case kAccessNoMapping:
    default:
        return SendErrorResponse(kStatusInternalError, context, request);
    }

    if (runsScript) {
        return RunGateway(resolved.scriptingMode, context, request, path, query, resolved.localPath, opened.file);
    }

    if (!EqualsIgnoringCase(request.method.view(), "GET") && !EqualsIgnoringCase(request.method.view(), "HEAD")) {
        return SendErrorResponse(kStatusMethodNotAllowed, context, request);
    }

    LocalPath localPath = resolved.localPath;
    // A regular file opened at the check is the target as it stands; where
    // none could be opened there, the target is looked up. What is sent or
    // run is the file opened, and a file that could not be is answered 500.
    switch (opened.file.empty() ? ResolveDefaultDocument(localPath, path) : kTargetFile) {
    case kTargetFile:
        // A script asked for without a query runs as with an empty one.
        if (IsScriptOfItsMapping(resolved.scriptingMode, localPath, opened.file))
            return RunGateway(resolved.scriptingMode, context, request, path, RouterText{}, localPath, opened.file);
        return SendOpenedFileResponse(localPath.c_str(), opened.file, opened.size, opened.lastWriteSeconds, context,
                                      request);
    case kTargetIndexDocument: {
        RedirectLocation location;
        if (!BuildLocation(location, path, request)) {
            return SendErrorResponse(kStatusInternalError, context, request);
        }
        return SendRedirect(location.c_str(), context, request);
    }
    case kTargetDirectory: {
        if (resolved.allowDirectoryListing != 1) return SendErrorResponse(kStatusFileNotFound, context, request);
        OwnedDirectory directory;
        if (OpenResolvedDirectory(resolved, localPath.c_str(), directory) == kOpenRefused)
            return SendErrorResponse(kStatusForbidden, context, request);
        return SendDirectoryListing(directory, context, request);
    }
    case kTargetMissing:
        return SendErrorResponse(kStatusFileNotFound, context, request);
    }
    return kConnectionEnds;
}

void AnswerSimpleRequest(ConnectionContext& context, RequestInfo& request)
{
    ResolvedPath resolved;
    ResolvedFile file;
    if (ResolveRequestPath(request.uri.view(), context, request, resolved, file) != kAccessGranted) {
        SendText(context, kFileNotFoundText);
        return;
    }
    RouterText path;
    LocalPath localPath = resolved.localPath;
    if (file.file.empty()) {
        if (!path.Assign(request.uri.view())) {
            SendText(context, kFileNotFoundText);
            return;
        }
        switch (ResolveDefaultDocument(localPath, path)) {
        case kTargetMissing:
            SendText(context, kFileNotFoundText);
            return;
        case kTargetFile:
        case kTargetDirectory:
            // Nothing regular could be opened at the check.
            SendText(context, kFileIoErrorText);
            return;
        case kTargetIndexDocument:
            // Served in place here: it was never resolved on its own, so it is
            // opened and looked at as opened.
            switch (OpenResolvedFile(resolved, localPath.c_str(), file)) {
            case kOpenAdmitted:
                break;
            case kOpenFailed:
                SendText(context, kFileIoErrorText);
                return;
            case kOpenRefused:
                SendText(context, kFileNotFoundText);
                return;
            }
        }
    }
    // No status line can tell a script from its source: a script is not found.
    if (IsScriptOfItsMapping(resolved.scriptingMode, localPath, file.file)) {
        SendText(context, kFileNotFoundText);
        return;
    }
    // The bare file is the whole answer and its connection ends after it: a
    // failed send cuts it short, which the client sees as the close.
    static_cast<void>(SendAnswerFileToEnd(context, file.file));
}

}  // namespace kelvo
