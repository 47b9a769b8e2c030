#!/usr/bin/env bash
# Builds the brasklet container image from the Dockerfile at the project root.
#
# Usage: scripts/docker-image.sh [TAG [DOCKER-BUILD-OPTION...]]   (default tag: brasklet:latest)
#   e.g. scripts/docker-image.sh brasklet:1.2.0 --cpu-shares 256   (a low CPU weight on a shared build host)
#
# The Dockerfile builds on Debian bookworm (build-arg DEBIAN_IMAGE, default debian:bookworm-slim). Where that
# image cannot be pulled (a host without access to an outside container registry) this script makes an
# equivalent base from Debian's own package archive with debootstrap (variant minbase), imports it as
# brasklet-local/debian:bookworm and builds on that. DOCKER_GID (default: the group of /var/run/docker.sock)
# is baked in as the supplementary group of the service user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tag=${1:-brasklet:latest}
shift $(( $# > 0 ? 1 : 0 ))
base=${DEBIAN_IMAGE:-debian:bookworm-slim}
local_base=brasklet-local/debian:bookworm
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
socket=/var/run/docker.sock
docker_gid=${DOCKER_GID:-$(stat -c %g "$socket" 2>/dev/null || echo 999)}

have_image() { docker image inspect "$1" >/dev/null 2>&1; }

if ! have_image "$base" && ! timeout 120 docker pull -q "$base" >/dev/null 2>&1; then
  if ! have_image "$local_base"; then
    echo "docker-image: $base cannot be pulled here; building $local_base with debootstrap from $mirror" >&2
    if ! command -v debootstrap >/dev/null; then
      SUDO=""
      if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >&2
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    debootstrap --variant=minbase bookworm "$work/rootfs" "$mirror" >&2
    # As in the slim images: no package lists or caches in the layer.
    rm -rf "$work"/rootfs/var/lib/apt/lists/* "$work"/rootfs/var/cache/apt/*.bin
    tar -C "$work/rootfs" --numeric-owner -cf - . | docker import \
      --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
      --change 'CMD ["bash"]' - "$local_base" >/dev/null
  fi
  base=$local_base
fi

echo "docker-image: building $tag on $base (docker socket group $docker_gid)" >&2
# The legacy builder: this host's client may lack the BuildKit plugin, and the Dockerfile needs nothing of it.
DOCKER_BUILDKIT=0 docker build \
  --build-arg DEBIAN_IMAGE="$base" \
  --build-arg DOCKER_GID="$docker_gid" \
  -t "$tag" "$@" .
