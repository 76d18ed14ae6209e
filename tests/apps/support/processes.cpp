// The stand-in tunnel processes of the instance tests, built into this folder's tests as well.
#include "instance/support/processes.cpp"
