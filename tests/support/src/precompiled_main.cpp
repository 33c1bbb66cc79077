// The program that makes the tests' precompiled header; it is never run.
int main() { return 0; }
