#pragma once
// Decides how a parsed request is answered: script gateway, file, redirect to
// the default document, listing, or an error.
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

inline constexpr const char* kDefaultDocument = "index.html";

enum TargetKind { kTargetFile = 0, kTargetIndexDocument = 1, kTargetDirectory = 2, kTargetMissing = 3 };

using RouterText = FixedText<500>;
using LocalPath = FixedText<kMaxPath>;

// 1 when uri holds a "?" (path before the first one, query after it), else 0
// (the whole uri is the path). -1 when a part does not fit its text.
int SplitQuery(std::string_view uri, RouterText& path, RouterText& query);
// Looks at what the local path names; for a directory, finds its default
// document (extending both texts) or marks the path as a directory.
// kTargetMissing too when an extended text would not fit.
TargetKind ResolveDefaultDocument(LocalPath& localPath, RouterText& path);

AnswerEnd RouteRequest(ConnectionContext& context, RequestInfo& request);
// HTTP/0.9: the bare file, or "File not found" (also for a script of the
// mapping) / "File IO Error".
void AnswerSimpleRequest(ConnectionContext& context, RequestInfo& request);

}  // namespace kelvo
