// Turns C() into an exit status: nonzero gives 0 for success, zero gives 1.
int C();

int main() { return C() == 0 ? 1 : 0; }
