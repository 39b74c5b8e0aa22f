// Every portable platform header, and every store header, compiles after the
// names <windows.h> makes macros, so the Win32 backend and skin can include
// both. What matters is that this file compiles; the asserts keep the
// message numbers those of Windows.
#include "tests/platform/windows_macros.h"

#include "platform/events.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/hive_file.h"
#include "platform/memory.h"
#include "platform/message_box.h"
#include "platform/message_loop.h"
#include "platform/notify_icon.h"
#include "platform/owners.h"
#include "platform/password.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/sockets.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "store/hive_format.h"
#include "store/profile.h"
#include "store/registry.h"

namespace kelvo {
namespace {

static_assert(kMessageDestroy == WM_DESTROY);
static_assert(kMessageQuit == WM_QUIT);
static_assert(kMessageTimer == WM_TIMER);
static_assert(kMessageUser == WM_USER);
static_assert(kMessageLeftButtonDown == WM_LBUTTONDOWN);
static_assert(kMessageRightButtonDown == WM_RBUTTONDOWN);
static_assert(kRegSz == REG_SZ && kRegBinary == REG_BINARY && kRegDword == REG_DWORD);

}  // namespace
}  // namespace kelvo
