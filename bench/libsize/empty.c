/* The empty program that make size measures libq3play against. */
int main(void) { return 0; }
