#pragma once
// Commands to a running test instance from another process: one JSON array
// of strings per line (the command's name, then its arguments), one JSON
// object per answer line, {"ok":VALUE} or {"error":TEXT}. The standalone
// binary reads them from standard input with --control; a soak or a tool
// then drives the guild worlds without sharing the instance's memory.
//
//   ["open_session", user, device_id]             -> the session token
//   ["user_id", host, user]                       -> the user's id on host
//   ["create_guild", host, name]                  -> guild id
//   ["create_channel", host, guild, name]         -> channel id
//   ["create_voice_channel", host, guild, name]   -> channel id
//   ["update_channel", host, guild, channel, name]
//   ["add_member"|"remove_member", host, guild, user_id]
//   ["update_member", host, guild, user_id, display_name]
//   ["post_message", host, guild, channel, author_id, content] -> message id
//   ["set_voice", host, guild, channel or "", user_id, flags]  flags: "", or mute,deaf,server_mute
//   ["media_room", "127.0.0.1:PORT", secret]     /lk forwards to that media room
//   ["media_room", "none", ""]                    back to the echoing stand-in
//   ["dispatch_raw", host, t, d]                  -> gateways reached
//   ["close_gateways", host, code]                -> gateways closed
//   ["ready_count", host]                         -> ready gateways
//   ["guilds_json", host, user_id]                -> the ready's guild list
//   ["set_upload_limit", host, mb]                 the community document's max_upload_mb
//   ["read_uploads_at", bytes_per_second]          how fast upload bodies are read; "0": at once
//   ["put_generated_attachment", host, size, seed] -> its sha256
//   ["put_attachment_file", host, path]           -> the file's sha256, now an attachment
//   ["update_publish", version, zip_path, notes_fr, notes_en] -> the signed latest.json served
//   ["update_publish_raw", text]                  latest.json is that text
//   ["update_pad", size]                          latest.json padded with blanks to size bytes
//   ["update_unpublish"]                          /app/ answers 404
//   ["update_tamper"]                             the package served with one byte changed
//   ["update_fault", path, "500"|"delay:MS"|"clear"]
//   ["renew_leaf"]                                -> the pin of a new leaf under the same CA
// The update, renew_leaf, traffic_count and open_session commands need no guild host side.
#include <string>
#include <string_view>

namespace instance {

class TestInstance;

// Runs one command line and gives the answer line (without its newline).
std::string run_control(TestInstance& inst, std::string_view line);

}  // namespace instance
