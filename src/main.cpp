// Process start-up arrives with the command tree.
int main() { return 0; }
