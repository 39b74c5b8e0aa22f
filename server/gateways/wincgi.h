#pragma once
// The Windows CGI gateway ("CGI/1.3 WIN"): the request goes to the program as
// three work files, and the output file it fills is the whole response.
// Also the entry for the ISAPI scripting mode.
#include <string_view>

#include "platform/handles.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// The longest a WinCGI program may run.
inline constexpr int kDefaultWinCgiWaitMs = 300000;
int WinCgiWaitMs();
void SetWinCgiWaitMs(int milliseconds);

// script: as for RunCgiScript, the checked file at localPath that runs.
AnswerEnd RunWinCgiScript(ConnectionContext& context, RequestInfo& request, std::string_view path,
                          std::string_view query, const char* localPath, OwnedFile& script);
// No ISAPI extension can be loaded here: the request is answered 501.
AnswerEnd RunIsapiScript(ConnectionContext& context, RequestInfo& request, std::string_view path,
                         std::string_view query, const char* localPath, OwnedFile& script);

}  // namespace kelvo
