// The release-version rule and the image triple of a release: which versions the maker
// publishes and which images make up one.
#pragma once

#include <string>
#include <string_view>

#include "internal/state/state.h"

namespace zarnu::updater {

// True when v is three runs of ASCII digits joined by single dots and nothing else ("1.4.0",
// also "01.2.3"); false for "v1.4.0", "1.4", "1.4.0-rc1", blanks and the empty text. Callers that
// take a version typed by an operator drop one leading "v" first.
bool IsReleaseVersion(std::string_view v);

// The images of release v: the app's image repository (the ZARNU_IMAGE_REPOSITORY setting)
// tagged v, v-preflight and v-worker.
state::Images ReleaseImages(std::string_view v);

// The release whose images these are: V when images equals ReleaseImages(V) exactly for a
// release version V; the empty text for any other triple (a foreign repository, a digest, a
// tag that is no release, a preflight or worker of another release).
std::string ImagesVersion(const state::Images& images);

}  // namespace zarnu::updater
