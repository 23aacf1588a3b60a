// morvellan-server: start-up comes with the HTTP glue.
int main() {
    return 0;
}
