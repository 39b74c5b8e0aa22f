#pragma once
// Owners of what must be closed or removed: each gives its handle back on
// every way out of its scope, so an early return is always clean.
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kelvo {

// Traits: the empty value of a handle and how to give it back.
struct FileCloser {
    static FileHandle Empty() { return kInvalidFile; }
    static void Close(FileHandle file) { static_cast<void>(CloseFile(file)); }  // a read handle has nothing left to lose
};
struct PipeEndCloser {
    static FileHandle Empty() { return kInvalidFile; }
    static void Close(FileHandle end) { static_cast<void>(ClosePipeEnd(end)); }  // closing is all the other end sees
};
struct DirectoryCloser {
    static DirectoryHandle Empty() { return nullptr; }
    static void Close(DirectoryHandle directory) { CloseDirectory(directory); }
};

// Holds one handle and closes it when it goes out of scope, unless it was
// closed or released before. Neither copied nor moved: one owner, one scope.
template <typename Handle, typename Closer>
class Owned {
public:
    Owned() = default;
    explicit Owned(Handle handle) : handle_(handle) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Close(); }

    Handle get() const { return handle_; }
    bool empty() const { return handle_ == Closer::Empty(); }
    // Where an opening call writes the new handle; whatever was held is closed first.
    Handle* Receive()
    {
        Close();
        return &handle_;
    }
    void Close()
    {
        if (empty()) return;
        Closer::Close(handle_);
        handle_ = Closer::Empty();
    }
    // Gives up ownership: the caller closes what is returned.
    [[nodiscard]] Handle Release()
    {
        Handle handle = handle_;
        handle_ = Closer::Empty();
        return handle;
    }

private:
    Handle handle_ = Closer::Empty();
};

using OwnedFile = Owned<FileHandle, FileCloser>;
using OwnedPipeEnd = Owned<FileHandle, PipeEndCloser>;
using OwnedDirectory = Owned<DirectoryHandle, DirectoryCloser>;

// A work file the server creates for one request: removed when the owner
// goes out of scope. Only a name formed whole is ever removed, so a cut name
// can never remove some other file.
class WorkFile {
public:
    WorkFile() = default;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() { Remove(); }

    // Takes the path; false (and nothing to remove) when it does not fit whole.
    [[nodiscard]] bool Name(std::string_view path)
    {
        named_ = path_.Assign(path);
        return named_;
    }
    // Makes or empties the named file (CreateWorkFile); writer gets a handle
    // to write it, which the caller closes.
    [[nodiscard]] int Create(FileHandle* writer)
    {
        if (!named_) return -1;
        Release();
        return CreateWorkFile(path_.c_str(), &anchor_, writer);
    }
    // Opens what Create made again, for reading from its start.
    [[nodiscard]] int OpenForReading(FileHandle* reader) const
    {
        return OpenWorkFileForReading(path_.c_str(), anchor_, reader);
    }
    // Drops the name without removing anything: what refused to be created
    // is not ours to remove.
    void Forget()
    {
        Release();
        named_ = false;
    }
    const FixedText<kMaxPath>& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    void Remove()
    {
        if (!named_) return;
        // A file never created, or removed by the script, is no failure.
        static_cast<void>(RemoveWorkFile(path_.c_str(), anchor_));
        anchor_ = kInvalidFile;
        named_ = false;
    }

private:
    // Lets an anchor go without removing its file.
    void Release()
    {
        if (anchor_ != kInvalidFile) static_cast<void>(CloseFile(anchor_));
        anchor_ = kInvalidFile;
    }

    FixedText<kMaxPath> path_;
    FileHandle anchor_ = kInvalidFile;
    bool named_ = false;
};

}  // namespace kelvo
