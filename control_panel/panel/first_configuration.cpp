/*
 * Puts the panel's defaults, and one mapping when given, into a registry without a configuration
 * by running Form1 with no window shown. The mapping is checked first, then the registry is
 * probed, and after that Form1's Load writes the defaults and SaveChanges the mapping. Failures
 * are gathered from two sides: FirstMessage keeps what the form would have shown, and the trace
 * sink keeps the first line traced.
 */
#include "control_panel/panel/first_configuration.h"

#include "control_panel/panel/directory_check.h"
#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"
#include "control_panel/panel/trace.h"
#include "platform/owners.h"
#include "store/registry.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

namespace {

// What the window would have said: the first message is the failure.
class FirstMessage : public form::MessageBoxes {
public:
    // Answers OK at once, so the form never waits for a user. Later messages are dropped, as they
    // may only follow from the first.
    form::MessageAnswer Show(std::string_view text, std::string_view, form::MessageButtons) override
    {
        if (text_.empty()) text_ = text;
        return form::MessageAnswer::kOk;
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// The panel's trace names each write that failed; with the registry's
// reason beside it, the first one is the failure.
std::string traced;
// The sink is a plain function without an object, so its result lives in the namespace variable
// traced. The registry's reason is read at once, while it still belongs to this line.
void KeepFirstTrace(const char* line)
{
    if (traced.empty()) traced = std::string(line) + ": " + LastRegistryError();
}

// The entry the panel would save for the mapping, or why it refuses it.
int MappingEntry(const PublicMapping& mapping, PathEntry* entry, std::string* error)
{
    const std::string remote = RemotePathOf(mapping.remote);
    std::string refusal = NameRefusal("A remote path", remote, capacity::kRemotePath);
    std::string local = TrimBlanks(mapping.local);
    // npos lifts the length limit here, so that a path too long gets its own message from
    // LengthRefusal. That check also counts the separator added here.
    const int exists = NormaliseAndCheckDirectory(local, std::string::npos);
    if (refusal.empty()) refusal = LengthRefusal("A local path", local, capacity::kLocalDirectory);
    if (refusal.empty() && exists != 0) refusal = "Directory does not exist: " + local;
    if (!refusal.empty()) {
        *error = refusal;
        return -1;
    }
    entry->remote.Assign(remote);
    entry->local.Assign(local);
    entry->allowDirList = false;
    entry->scripting.Assign(schema::kScriptingNone);
    entry->authUser.Assign(schema::kAnyone);
    entry->authLocation.Assign(schema::kLocationAnywhere);
    return 0;
}

int Fail(std::string* error, const std::string& text)
{
    *error = text;
    return -1;
}

}  // namespace

int WriteFirstConfiguration(const PublicMapping* mapping, std::string* error)
{
    PathEntry entry;
    if (mapping != nullptr && MappingEntry(*mapping, &entry, error) != 0) return -1;
    {
        // The root is opened first to tell an unreadable registry from an empty one: a failure
        // here is an error, while a failure to open kRootKey below is the wanted case.
        OwnedRegistryKey key;
        if (OpenRegistryKey(LocalMachineKey(), "", kRegistryRead, key.Receive()) != 0)
            return Fail(error, LastRegistryError());
        if (OpenRegistryKey(LocalMachineKey(), schema::kRootKey, kRegistryRead, key.Receive()) == 0)
            return Fail(error, "a configuration exists already in " + RegistryHivePath() +
                                   "; only a registry without one gets the first");
    }
    FirstMessage boxes;
    Form1 form(&boxes);
    traced.clear();
    SetTraceSink(&KeepFirstTrace);
    int result = form.Load();
    if (result == 0 && traced.empty() && mapping != nullptr) {
        WorkingCopy& copy = form.Copy();
        copy.paths.push_back(entry);
        // The entry bypasses MarkChanged, so both flags are set by hand; SaveChanges writes
        // changed areas only.
        copy.changed = copy.pathsChanged = true;
        result = form.SaveChanges();
    }
    // The sink is removed before either failure return below.
    SetTraceSink(nullptr);
    if (result != 0) return Fail(error, boxes.Text());
    if (!traced.empty()) return Fail(error, traced);
    return 0;
}

}  // namespace kelvo::panel
