// The TLS rows of the link benchmark (Linux): stunnel with a certificate made by the openssl
// command line in front of the test support server.
#pragma once

// Prints round trips and times of GetClientNameList and NotifyCallback with and without the
// tunnel, or a line saying why it cannot.
void PrintTlsFigures();
