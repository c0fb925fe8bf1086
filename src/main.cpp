/*
 * Arguments are ignored; app_main runs inside start_runtime, which catches escaping exceptions.
 */
#include "lib.h"

int main(int, char**) { return vellora::start_runtime(vellora::app_main); }
