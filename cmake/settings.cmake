# The maker settings: addresses that a publisher sets when building a release. Each has an
# environment variable of the same name that overrides it at run time.
set(ZARNU_RELEASE_BASE_URL "https://releases.zarnu.example" CACHE STRING
    "Base address of the release site (override: ZARNU_RELEASE_BASE_URL)")
set(ZARNU_IMAGE_REPOSITORY "registry.zarnu.example/zarnu/suite" CACHE STRING
    "Image repository of the app (override: ZARNU_IMAGE_REPOSITORY)")
set(ZARNU_SOURCE_RAW_URL "https://source.zarnu.example/zarnu/suite/raw" CACHE STRING
    "Base address of the source repository's raw files (override: ZARNU_SOURCE_RAW_URL)")
