#pragma once
// The account instance's answers under /acct/v1/ and the bodies the account
// calls send there. Binary values (OPAQUE messages, keys, signatures) are
// base64url text without padding; the account calls encode and check them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/secret.hpp"
#include "json/tagged.hpp"
#include "core/wire/profile.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"

namespace core::wire {

// --- answers ---

struct RegisterStartResp {
  std::string reg_session;
  std::string msg;  // OPAQUE registration response
  std::string instance_id;
  friend bool operator==(const RegisterStartResp&, const RegisterStartResp&) = default;
  friend constexpr auto json_record(json::tag<RegisterStartResp>) {
    return json::record("RegisterStartResp", json::field("reg_session", &RegisterStartResp::reg_session),
                        json::field("msg", &RegisterStartResp::msg),
                        json::field("instance_id", &RegisterStartResp::instance_id));
  }
};

// The answer of a finished registration, and the members of a login's
// `session` answer.
struct SessionResp {
  base::SecretString session_token;  // the bearer token of the new session
  std::string account_id;
  std::string handle;
  std::uint32_t device_id = 0;
  std::string instance_id;
  friend constexpr auto json_record(json::tag<SessionResp>) {
    return json::record("SessionResp", json::field("session_token", &SessionResp::session_token),
                        json::field("account_id", &SessionResp::account_id),
                        json::field("handle", &SessionResp::handle),
                        json::field("device_id", &SessionResp::device_id),
                        json::field("instance_id", &SessionResp::instance_id));
  }
};

struct LoginStartResp {
  std::string login_id;
  std::string ke2;
  std::string suite;  // "opaque-v1;...;argon2id-v19-m<KiB>-t<passes>-p<lanes>"
  std::string instance_id;
  friend bool operator==(const LoginStartResp&, const LoginStartResp&) = default;
  friend constexpr auto json_record(json::tag<LoginStartResp>) {
    return json::record("LoginStartResp", json::field("login_id", &LoginStartResp::login_id),
                        json::field("ke2", &LoginStartResp::ke2), json::field("suite", &LoginStartResp::suite),
                        json::field("instance_id", &LoginStartResp::instance_id));
  }
};

struct PasswordStartResp {
  std::string msg;  // OPAQUE registration response for the new password
  friend bool operator==(const PasswordStartResp&, const PasswordStartResp&) = default;
  friend constexpr auto json_record(json::tag<PasswordStartResp>) {
    return json::record("PasswordStartResp", json::field("msg", &PasswordStartResp::msg));
  }
};

struct AvatarResp {
  std::string avatar_sha256;
  std::uint32_t pv = 0;
  friend bool operator==(const AvatarResp&, const AvatarResp&) = default;
  friend constexpr auto json_record(json::tag<AvatarResp>) {
    return json::record("AvatarResp", json::field("avatar_sha256", &AvatarResp::avatar_sha256),
                        json::field("pv", &AvatarResp::pv));
  }
};

// The account's own record (GET /acct/v1/me).
struct MeResp {
  std::string account_id;
  std::string handle;
  std::uint32_t device_id = 0;
  std::string instance_id;
  std::string instance_name;
  Profile profile;
  friend bool operator==(const MeResp&, const MeResp&) = default;
  friend constexpr auto json_record(json::tag<MeResp>) {
    return json::record("MeResp", json::field("account_id", &MeResp::account_id),
                        json::field("handle", &MeResp::handle), json::field("device_id", &MeResp::device_id),
                        json::field("instance_id", &MeResp::instance_id),
                        json::field("instance_name", &MeResp::instance_name),
                        json::field("profile", &MeResp::profile));
  }
};

// The answer of the login finish, tagged `kind` (anywhere among the members).
namespace login_finish {
struct Reauthenticated {
  std::string login_id;  // the login that re-authenticated, for the password change
  friend bool operator==(const Reauthenticated&, const Reauthenticated&) = default;
  friend constexpr auto json_record(json::tag<Reauthenticated>) {
    return json::variant_record("LoginFinishResp::Reauthenticated",
                                json::field("login_id", &Reauthenticated::login_id));
  }
};
// A kind this build does not know; its members are ignored.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace login_finish

struct LoginFinishResp : std::variant<SessionResp, login_finish::Reauthenticated, login_finish::Unknown> {
  using variant::variant;
};
constexpr auto json_union(json::tag<LoginFinishResp>) {
  return json::tagged("kind", {"session", "reauthenticated", "unknown"}).named("LoginFinishResp").other(2);
}

// POST /acct/v1/identity/token: the token handed on to a guild host.
struct IdTokenResp {
  base::SecretString token;
  friend constexpr auto json_record(json::tag<IdTokenResp>) {
    return json::record("IdTokenResp", json::field("token", &IdTokenResp::token));
  }
};

// --- nested objects of the bodies ---

// Registers this profile's device key with the account. The account calls
// never fill identity_key or registration_id.
struct NewDevice {
  std::string device_key;  // Ed25519 public key
  std::optional<std::string> identity_key;
  std::optional<std::uint32_t> registration_id;
  std::string sig;
  friend bool operator==(const NewDevice&, const NewDevice&) = default;
  friend constexpr auto json_record(json::tag<NewDevice>) {
    return json::record("NewDevice", json::field("device_key", &NewDevice::device_key),
                        json::field("identity_key", &NewDevice::identity_key, json::omit_if_none),
                        json::field("registration_id", &NewDevice::registration_id, json::omit_if_none),
                        json::field("sig", &NewDevice::sig));
  }
};

// Proves that the profile still holds the device key the account knows.
struct DeviceResume {
  std::uint32_t device_id = 0;
  std::string sig;
  friend bool operator==(const DeviceResume&, const DeviceResume&) = default;
  friend constexpr auto json_record(json::tag<DeviceResume>) {
    return json::record("DeviceResume", json::field("device_id", &DeviceResume::device_id),
                        json::field("sig", &DeviceResume::sig));
  }
};

struct DeviceProof {
  std::int64_t ts = 0;  // unix seconds of the proof
  std::string sig;
  friend bool operator==(const DeviceProof&, const DeviceProof&) = default;
  friend constexpr auto json_record(json::tag<DeviceProof>) {
    return json::record("DeviceProof", json::field("ts", &DeviceProof::ts), json::field("sig", &DeviceProof::sig));
  }
};

// --- bodies (compact, members in this order) ---

// POST /acct/v1/register/start
struct RegisterStartReq {
  std::string handle;
  std::string reg_code;
  std::string msg;
  friend constexpr auto json_record(json::tag<RegisterStartReq>) {
    return json::record("RegisterStartReq", json::field("handle", &RegisterStartReq::handle),
                        json::field("reg_code", &RegisterStartReq::reg_code),
                        json::field("msg", &RegisterStartReq::msg));
  }
};

// POST /acct/v1/register/finish: new_device comes before resume here.
struct RegisterFinishReq {
  std::string reg_session;
  std::string handle;
  std::string reg_code;
  std::string upload;
  std::string device_name;
  std::optional<NewDevice> new_device;
  std::optional<DeviceResume> resume;
  std::optional<std::string> suite;
  friend constexpr auto json_record(json::tag<RegisterFinishReq>) {
    using R = RegisterFinishReq;
    return json::record("RegisterFinishReq", json::field("reg_session", &R::reg_session),
                        json::field("handle", &R::handle), json::field("reg_code", &R::reg_code),
                        json::field("upload", &R::upload), json::field("device_name", &R::device_name),
                        json::field("new_device", &R::new_device, json::omit_if_none),
                        json::field("resume", &R::resume, json::omit_if_none),
                        json::field("suite", &R::suite, json::omit_if_none));
  }
};

// POST /acct/v1/login/start: no device_proof while the profile has no device key.
struct LoginStartReq {
  std::string handle;
  std::string ke1;
  std::optional<DeviceProof> device_proof;
  friend constexpr auto json_record(json::tag<LoginStartReq>) {
    return json::record("LoginStartReq", json::field("handle", &LoginStartReq::handle),
                        json::field("ke1", &LoginStartReq::ke1),
                        json::field("device_proof", &LoginStartReq::device_proof, json::omit_if_none));
  }
};

// POST /acct/v1/login/finish: resume comes before new_device here.
struct LoginFinishReq {
  std::string login_id;
  std::string ke3;
  std::string device_name;
  std::optional<DeviceResume> resume;
  std::optional<NewDevice> new_device;
  bool replace_device = false;
  bool reauth = false;
  friend constexpr auto json_record(json::tag<LoginFinishReq>) {
    using R = LoginFinishReq;
    return json::record("LoginFinishReq", json::field("login_id", &R::login_id), json::field("ke3", &R::ke3),
                        json::field("device_name", &R::device_name),
                        json::field("resume", &R::resume, json::omit_if_none),
                        json::field("new_device", &R::new_device, json::omit_if_none),
                        json::field("replace_device", &R::replace_device), json::field("reauth", &R::reauth));
  }
};

// POST /acct/v1/password/start
struct PasswordStartReq {
  std::string login_id;
  std::string msg;
  friend constexpr auto json_record(json::tag<PasswordStartReq>) {
    return json::record("PasswordStartReq", json::field("login_id", &PasswordStartReq::login_id),
                        json::field("msg", &PasswordStartReq::msg));
  }
};

// POST /acct/v1/password/finish
struct PasswordFinishReq {
  std::string login_id;
  std::string upload;
  DeviceProof device_proof;
  std::optional<std::string> suite;
  friend constexpr auto json_record(json::tag<PasswordFinishReq>) {
    using R = PasswordFinishReq;
    return json::record("PasswordFinishReq", json::field("login_id", &R::login_id), json::field("upload", &R::upload),
                        json::field("device_proof", &R::device_proof),
                        json::field("suite", &R::suite, json::omit_if_none));
  }
};

// PUT /acct/v1/profile
struct ProfileUpdateReq {
  std::string display_name;
  std::string description_md;
  friend constexpr auto json_record(json::tag<ProfileUpdateReq>) {
    return json::record("ProfileUpdateReq", json::field("display_name", &ProfileUpdateReq::display_name),
                        json::field("description_md", &ProfileUpdateReq::description_md));
  }
};

// DELETE /acct/v1/devices/<id>
struct DeviceDeleteReq {
  DeviceProof device_proof;
  friend constexpr auto json_record(json::tag<DeviceDeleteReq>) {
    return json::record("DeviceDeleteReq", json::field("device_proof", &DeviceDeleteReq::device_proof));
  }
};

}  // namespace core::wire
