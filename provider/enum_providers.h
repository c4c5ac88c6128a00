#pragma once

// Lists every registered provider name on the wide standard output; failures go to stderr only.
void enumProviders();
