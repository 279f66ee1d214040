"""The one error the generator reports: what is wrong, in a sentence the build prints as it is."""


class SbomError(Exception):
    pass
