// The fixture program that starts and stops the tests' Docker Engine (see docker_fixture.h).
#include "internal/testutil/docker_fixture.h"

int main(int argc, char** argv) { return zarnu::testutil::DockerFixtureMain(argc, argv); }
