// Ends the program with whatever made() returns, so 0 means success.
int made();

int main() { return made(); }
