-- profile.db (client), M3P polish phase (docs\CONTRACTS-M3P.md section 3.3; owner m3p-resilience).
-- UX-14: the guild index shown before a host's first `ready` of a session (servers greyed, channel
-- list browsable while the host is down). One row per (host origin, guild): `sealed` = the last
-- GuildFull of that guild as JSON, sealed like every other profile value (XChaCha20-Poly1305 under
-- the storage key, AAD = table || row key || schema version); ready_at = unix seconds of that ready.
CREATE TABLE guild_index (
    origin   TEXT NOT NULL,
    guild_id TEXT NOT NULL,
    sealed   BLOB NOT NULL,
    ready_at INTEGER NOT NULL,
    PRIMARY KEY (origin, guild_id)
) STRICT;
