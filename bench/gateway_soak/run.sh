#!/bin/sh
# The gateway soak at full length: 10 minutes, 1,000 events/s, every gateway
# closed by its host every 30 s. Run from a build tree: bench/gateway_soak/run.sh [build dir].
set -eu
build=${1:-build}
cmake --build "$build" --target gateway_soak
exec "$build/src/core/guild/conn/gateway_soak" --seconds 600 --rate 1000 --reconnect-every 30
