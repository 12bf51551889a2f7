# The maker settings: addresses that a publisher sets when building a release. Each has an
# environment variable of the same name that overrides it at run time.
set(ZARNU_RELEASE_BASE_URL "https://releases.zarnu.example" CACHE STRING
    "Base address of the release site (override: ZARNU_RELEASE_BASE_URL)")
set(ZARNU_IMAGE_REPOSITORY "registry.zarnu.example/zarnu/suite" CACHE STRING
    "Image repository of the app (override: ZARNU_IMAGE_REPOSITORY)")
set(ZARNU_SOURCE_RAW_URL "https://source.zarnu.example/zarnu/suite/raw" CACHE STRING
    "Base address of the source repository's raw files (override: ZARNU_SOURCE_RAW_URL)")
# Docker's own sites, the same for every maker: its Linux package repository (a folder per
# distribution with the signing key as "gpg") and Docker Engine's installation guide.
set(ZARNU_DOCKER_PACKAGE_BASE_URL "https://download.docker.com/linux" CACHE STRING
    "Base address of Docker's Linux packages (override: ZARNU_DOCKER_PACKAGE_BASE_URL)")
set(ZARNU_DOCKER_INSTALL_GUIDE_URL "https://docs.docker.com/engine/install/" CACHE STRING
    "Address of Docker Engine's installation guide (override: ZARNU_DOCKER_INSTALL_GUIDE_URL)")
