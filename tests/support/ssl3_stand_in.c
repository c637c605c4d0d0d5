/* Stands in for NSS's SSL library in tests: counts the session-cache clearings. */
static int g_clears = 0;
void SSL_ClearSessionCache(void) { ++g_clears; }
int StandInClearCount(void) { return g_clears; }
