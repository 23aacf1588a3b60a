/*
 * Hands the process to runEntry and returns its result unchanged.
 */
#include "app/app.h"

int main() {
    return mv::runEntry();
}
