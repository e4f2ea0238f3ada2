// The program that make-versioned-programs builds, with and without a version resource, for the
// native tests of the version resource's reader.
int wmain() {
    return 0;
}
