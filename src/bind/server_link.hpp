// A control server and its link read in C++ for the C API (GIL held, no Python call): the
// streams of the asyncio face read them at every sample.
#pragma once

#include <Python.h>

namespace tarvik::bind {

// For tarvik's own control server (its exact class): 1 with the drone's store as `_datacenter`
// gives it (new reference) and whether its link was lost (0 with no link); 0 otherwise.
int server_link(PyObject* server, PyObject** store, int* lost);

// For tarvik's own link (its exact class): 1 with its own store (new reference) and whether it
// was lost; 0 otherwise.
int link_store(PyObject* link, PyObject** store, int* lost);

}  // namespace tarvik::bind
