-- profile.db (client), M1 (plan 3.6; T70, T91, T107). Owner: package m1-accounts.
-- Block numbering: 01xx = M1, 02xx = M2, 03xx = M3 (05xx = M5 E2EE stores later).
-- Sealed values (XChaCha20-Poly1305 under the profile's storage key from the keystore, AAD =
-- table || row key || schema version) are BLOBs; nothing secret is stored in clear.

-- profile_id (clear), store_generation {gen, nonce} (sealed), binding {instance_id, account_id,
-- handle, origin} (sealed).
CREATE TABLE meta (
    key   TEXT PRIMARY KEY,
    value BLOB NOT NULL
) STRICT;

-- Hosts this profile talks to: its account instance and every guild host. pin = SPKI pin
-- (self-signed hosts), instance_id = the account instance's id seen at first contact (a change is
-- a hard error), transition_key / seq = T86 (stored at first pinned contact, M3).
CREATE TABLE hosts (
    origin          TEXT PRIMARY KEY,
    kind            TEXT NOT NULL CHECK (kind IN ('account', 'community', 'both')),
    pin             TEXT,
    instance_id     TEXT,
    transition_key  TEXT,
    transition_seq  INTEGER NOT NULL DEFAULT 0,
    lan_hint        TEXT,
    connect_override TEXT,
    added_at        INTEGER NOT NULL
) STRICT;

-- language (system|fr|en), mic_device_id, speaker_device_id, wer_answer (D30).
CREATE TABLE settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
) STRICT;
