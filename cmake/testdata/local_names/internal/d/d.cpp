/*
 * Returns 2 from D(); the unnamed namespace keeps scaled() private to this source.
 */
namespace {

int scaled(int x) { return 2 * x; }

}  // namespace

int D() { return scaled(1); }
