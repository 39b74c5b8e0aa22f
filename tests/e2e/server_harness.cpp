// The part of the end-to-end harness every system shares: where the
// programs are, a free port, and the configuration they start from.
#include "tests/e2e/server_harness.h"

#include <cstdlib>

#include "platform/sockets.h"

namespace kelvo::test {
namespace {

// HiveBuilder keeps its key paths relative to this root; Text puts it in front of each one.
const std::string kRootKey = "HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server";

}  // namespace

std::string BinaryPath(const std::string& name)
{
    // KELVO_BIN names the directory of the programs. When it is unset, "kelvo" becomes
    // "bin/kelvo".
    const char* bin = std::getenv("KELVO_BIN");
    return std::string(bin ? bin : "bin") + "/" + name;
}

int FreePort()
{
    SocketHandle socket = kInvalidSocket;
    if (CreateTcpSocket(&socket) != 0) return -1;
    // Port 0 lets the system pick a free port, which must be read back while the socket is open.
    // Closing it then leaves the port for the server to bind. Any failure to create or bind gives
    // -1.
    int port = BindSocket(socket, 0) == 0 ? GetSocketPort(socket) : -1;
    static_cast<void>(CloseSocket(socket));
    return port;
}

HiveBuilder::HiveBuilder(int port)
{
    // Later calls to Set replace these defaults in place. The counts of mappings, users and groups
    // start at "0", like the counters that rewrite them.
    Set("HTTPD", "Port Number", std::to_string(port));
    Set("HTTPD", "Number of Threads", "4");
    Set("HTTPD", "Error Message Path", "/nonexistent/error/");
    Set("HTTPD", "Temp Directory", "/tmp/");
    Set("Logs", "Log Path", "/tmp/");
    Set("Logs\\HTTPD Common", "Enabled", "0");
    Set("Logs\\HTTPD Common", "Convert IP", "0");
    Set("Logs\\HTTPD Count", "Enabled", "0");
    Set("Logs\\HTTPD Count", "Count Files", "1");
    Set("Logs\\HTTPD Count", "Count Connects", "1");
    Set("Logs\\HTTPD Count", "Count KBytes", "1");
    Set("Logs\\HTTPD Reference", "Enabled", "0");
    Set("MIME", "Number of Types", "2");
    Set("MIME\\HTML", "MIME Description", "text/html");
    Set("MIME\\TXT", "MIME Description", "text/plain");
    Set("Directory Mappings", "Number of Directories", "0");
    Set("Users", "Number of Users", "0");
    Set("Groups", "Number of Groups", "0");
}

HiveBuilder& HiveBuilder::Set(const std::string& key, const std::string& name, const std::string& value)
{
    // Indexing creates a missing key. A name already present keeps its place and gets the new
    // value, so no name appears twice under one key.
    auto& values = keys_[key];
    for (auto& entry : values) {
        if (entry.first == name) {
            entry.second = value;
            return *this;
        }
    }
    values.emplace_back(name, value);
    return *this;
}

HiveBuilder& HiveBuilder::Remove(const std::string& key, const std::string& name)
{
    // The key itself stays, even without values, and Text still writes its section.
    auto& values = keys_[key];
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it->first == name) {
            values.erase(it);
            // erase invalidates the iterator, and Set keeps names unique, so the search ends here.
            break;
        }
    }
    return *this;
}

HiveBuilder& HiveBuilder::Mapping(const std::string& remote, const std::string& local, bool listings,
                                  const std::string& scripting, const std::string& user,
                                  const std::string& location)
{
    // The remote path is itself the last part of the key, as in "Directory Mappings\/cgi-bin/".
    const std::string key = "Directory Mappings\\" + remote;
    Set(key, "Local Directory", local);
    Set(key, "Allow Directory Listings", listings ? "1" : "0");
    Set(key, "Scripting", scripting);
    Set(key, "Authorized User", user);
    Set(key, "Authorized Location", location);
    // This counts calls, not distinct paths, so each remote path should be mapped once.
    Set("Directory Mappings", "Number of Directories", std::to_string(++mappings_));
    return *this;
}

HiveBuilder& HiveBuilder::User(const std::string& name, const std::string& password)
{
    Set("Users\\" + name, "Password", password);
    Set("Users", "Number of Users", std::to_string(++users_));
    return *this;
}

HiveBuilder& HiveBuilder::Group(const std::string& name, const std::vector<std::string>& members)
{
    Set("Groups\\" + name, "Number of Members", std::to_string(members.size()));
    // Indexing alone creates a key without values. Members are stored as such empty keys, named
    // after the member.
    keys_["Groups\\" + name + "\\Members"];
    for (const std::string& member : members) keys_["Groups\\" + name + "\\Members\\" + member];
    Set("Groups", "Number of Groups", std::to_string(++groups_));
    return *this;
}

std::string HiveBuilder::Text() const
{
    std::string text = "REGEDIT4\r\n\r\n";
    // The map is sorted, so a key comes before its subkeys: "Users" before "Users\demo". The
    // output doesn't depend on the order in which keys were added.
    for (const auto& [key, values] : keys_) {
        text += "[" + kRootKey + "\\" + key + "]\r\n";
        for (const auto& [name, value] : values) text += QuoteRegText(name) + "=" + QuoteRegText(value) + "\r\n";
        text += "\r\n";
    }
    return text;
}

}  // namespace kelvo::test
