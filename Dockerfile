# brasklet as a container image: built and run on Debian bookworm.
#
#   docker build -t brasklet .                       (or scripts/docker-image.sh, which also works offline)
#   docker run -d --name brasklet -p 8081:8081 \
#     -v /var/run/docker.sock:/var/run/docker.sock \
#     --group-add "$(stat -c %g /var/run/docker.sock)" \
#     -v brasklet-data:/data --stop-timeout 400 \
#     -e BRASKLET_PLATFORM_ENDPOINT=https://forge.example.com/api/v1 -e RENOVATE_TOKEN=... brasklet
#
# The service talks to the host's Docker Engine through the mounted socket and starts the Renovate containers
# beside itself (not inside). It runs as the unprivileged user "brasklet"; access to the socket comes from the
# socket's group: DOCKER_GID is baked in at build time, and --group-add covers a host whose docker group has
# another id. --stop-timeout must exceed BRASKLET_SHUTDOWN_GRACE_PERIOD (300 s by default) plus up to 70 s
# for open requests and a running cron cycle, or Docker kills the service before its running Renovate
# containers have been stopped in order.

ARG DEBIAN_IMAGE=debian:bookworm-slim

FROM ${DEBIAN_IMAGE} AS build
ENV DEBIAN_FRONTEND=noninteractive
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config ca-certificates \
      libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev \
      nlohmann-json3-dev libsimdjson-dev libre2-dev libfmt-dev \
      prometheus-cpp-dev libhowardhinnant-date-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBRASKLET_BUILD_TESTS=OFF -DBRASKLET_BUILD_BENCH=OFF \
 && cmake --build build --target brasklet \
 && strip build/brasklet

FROM ${DEBIAN_IMAGE}
ENV DEBIAN_FRONTEND=noninteractive
# curl serves only the health check; tzdata the cron schedule's and the logs' time zones.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      ca-certificates curl tzdata \
      libsqlite3-0 libcurl4 libssl3 libfmt9 libre2-9 libsimdjson14 libprometheus-cpp-core1.0 libdate-tz3 \
 && rm -rf /var/lib/apt/lists/*

ARG DOCKER_GID=999
RUN groupadd --system --gid 10001 brasklet \
 && useradd --system --uid 10001 --gid brasklet --home-dir /app --no-create-home --shell /usr/sbin/nologin brasklet \
 && { getent group "${DOCKER_GID}" >/dev/null || groupadd --system --gid "${DOCKER_GID}" docker; } \
 && usermod --append --groups "$(getent group "${DOCKER_GID}" | cut -d: -f1)" brasklet \
 && mkdir -p /data \
 && chown brasklet:brasklet /data

COPY --from=build /src/build/brasklet /usr/local/bin/brasklet
# The service serves its pages from ./static, relative to its working directory.
WORKDIR /app
COPY static ./static

ENV BRASKLET_SQLITE_PATH=/data/renovate.db \
    BRASKLET_SERVER_PORT=8081
VOLUME ["/data"]
EXPOSE 8081
USER brasklet
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=30s --timeout=5s --start-period=30s --retries=3 \
  CMD curl -fsS --max-time 4 "http://127.0.0.1:${BRASKLET_SERVER_PORT}/healthz" >/dev/null || exit 1
ENTRYPOINT ["/usr/local/bin/brasklet"]
