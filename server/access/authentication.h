#pragma once
// HTTP Basic authentication against the configured users and groups, with a
// small cache of recently accepted credentials.
#include <cstddef>
#include <string_view>

#include "common/registry_schema.h"
#include "platform/text.h"

namespace kelvo {

// Working capacities of one check, NUL included. Credentials that do not fit
// are refused: they hold the longest password a user may have, so no valid
// login is turned away.
inline constexpr std::size_t kSchemeCapacity = 20;
inline constexpr std::size_t kCredentialUserNameCapacity = 54;  // RequestInfo.userName
inline constexpr std::size_t kCredentialPasswordCapacity = schema::kMaxPasswordLength + 1;
// The longest name, ":" and the longest password.
inline constexpr std::size_t kDecodedCredentialsCapacity =
    (kCredentialUserNameCapacity - 1) + 1 + (kCredentialPasswordCapacity - 1) + 1;

using CredentialUserName = FixedText<kCredentialUserNameCapacity>;
using CredentialPassword = FixedText<kCredentialPasswordCapacity>;

// True when the Authorization value names a configured user who is the
// authorized user or a member of the authorized group. userName always
// receives the name the client tried (cached or decoded), empty for a scheme
// other than Basic or a name too long to hold whole.
bool AuthorizeRequest(std::string_view authorization, std::string_view authorizedName,
                      CredentialUserName& userName);

// Splits "Basic <base64 of name:password>". Returns false, with both outputs
// empty, for another scheme; false when the decoded text, the name or the
// password does not fit its capacity (the name is kept when it fit).
bool DecodeBasicCredentials(std::string_view authorization, CredentialUserName& userName,
                            CredentialPassword& password);

// True when the first user of that name (ignoring case) has that password:
// a stored hash is verified, a legacy plain password is compared ignoring
// case, an empty stored password admits nobody. Every refusal costs one hash
// verification, so timing does not tell which names exist.
bool CheckUserPassword(std::string_view userName, std::string_view password);

// True when the first group of that name (ignoring case) lists the user.
bool IsGroupMember(std::string_view userName, std::string_view groupName);

// Newest first over the cache: the Authorization value must match exactly,
// the authorized name ignoring case.
bool FindCachedCredentials(std::string_view authorization, std::string_view authorizedName,
                           CredentialUserName& userName);
// Overwrites the oldest slot. Values too long for a slot are not cached.
void CacheCredentials(std::string_view authorization, std::string_view authorizedName,
                      std::string_view userName);

}  // namespace kelvo
